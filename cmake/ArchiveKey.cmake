# The build's archive key: the public key that archives are authenticated against when a caller
# names none, and that the generated file lists name as "{PublicKey}".
#
#   VELMORAN_ARCHIVE_KEY_PEM              a 2048-bit RSA public key in PEM; empty keeps the
#                                         placeholder of archive/KeySettings.h
#   VELMORAN_ARCHIVE_TEST_PRIVATE_KEY     its private half, for the tests that sign archives the
#                                         build must accept; handed to them in the environment
#                                         variable VELMORAN_ARCHIVE_PRIVATE_KEY, never built in
#
# velmoran_write_archive_key(<header>) writes the header that archive/KeySettings.h includes.
set(VELMORAN_ARCHIVE_KEY_PEM "" CACHE FILEPATH "Public key (PEM) archives are authenticated against by default")
set(VELMORAN_ARCHIVE_TEST_PRIVATE_KEY "" CACHE FILEPATH "Private half of that key, for the signing tests")

function(velmoran_write_archive_key header)
  if(NOT VELMORAN_ARCHIVE_KEY_PEM)
    file(CONFIGURE OUTPUT ${header} CONTENT "// Generated: no build key, the placeholder stays.\n#pragma once\n#define VELMORAN_BUILD_ARCHIVE_KEY 0\n")
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELMORAN_ARCHIVE_KEY_PEM})
  execute_process(COMMAND openssl rsa -pubin -in ${VELMORAN_ARCHIVE_KEY_PEM} -noout -modulus
    OUTPUT_VARIABLE modulus RESULT_VARIABLE modulus_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND openssl rsa -pubin -in ${VELMORAN_ARCHIVE_KEY_PEM} -noout -text
    OUTPUT_VARIABLE text RESULT_VARIABLE text_status ERROR_QUIET)
  string(REGEX REPLACE "^Modulus=" "" modulus "${modulus}")
  string(LENGTH "${modulus}" digits)
  string(REGEX MATCH "Exponent: ([0-9]+)" exponent_line "${text}")
  set(exponent "${CMAKE_MATCH_1}")
  if(NOT modulus_status EQUAL 0 OR NOT text_status EQUAL 0 OR NOT digits EQUAL 512 OR NOT exponent
     OR exponent GREATER 4294967295)
    message(FATAL_ERROR "VELMORAN_ARCHIVE_KEY_PEM: ${VELMORAN_ARCHIVE_KEY_PEM} is not a 2048-bit RSA public key "
                        "with a 32-bit exponent")
  endif()
  # openssl prints the modulus most significant byte first; the archive code takes it little-endian.
  set(bytes "")
  foreach(position RANGE 510 0 -2)
    string(SUBSTRING "${modulus}" ${position} 2 byte)
    string(APPEND bytes "0x${byte},")
  endforeach()
  set(exponent_bytes "")
  foreach(shift 0 8 16 24)
    math(EXPR byte "(${exponent} >> ${shift}) & 255" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND exponent_bytes "${byte},")
  endforeach()
  file(CONFIGURE OUTPUT ${header} CONTENT
"// Generated from ${VELMORAN_ARCHIVE_KEY_PEM}: the build's archive key, little-endian.
#pragma once
#define VELMORAN_BUILD_ARCHIVE_KEY 1
#define VELMORAN_BUILD_ARCHIVE_MODULUS ${bytes}
#define VELMORAN_BUILD_ARCHIVE_EXPONENT ${exponent_bytes}
")
endfunction()
