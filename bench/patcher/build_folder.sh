# Sourced by the patcher's comparison scripts after bench/timing.sh: finds the build folder they
# run and the private half of its archive key, or says what is missing and how to make it.
#   patcher_build_folder FOLDER PROGRAM...
#       sets build (FOLDER, absolute) and key (the private key the build's tests sign with), and
#       checks each PROGRAM (relative to the folder) is built; exits 1 with what to do otherwise.
# The patches are signed, and the updater accepts only the key built into it: a build configured
# without a key of its own (VELMORAN_ARCHIVE_KEY_PEM empty) keeps a placeholder that nothing can
# sign for.

patcher_build_folder() {
    local folder=$1 program
    shift
    local b=$folder
    local make_one="bash scripts/test.sh makes build/release with a key of its own; or configure one as it does:
    mkdir -p $b/keys && (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $b/keys/archive.pem)
    openssl pkey -in $b/keys/archive.pem -pubout -out $b/keys/archive.pub.pem
    cmake -S $root -B $b -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORAN_ARCHIVE_KEY_PEM=$b/keys/archive.pub.pem \\
        -DVELMORAN_ARCHIVE_TEST_PRIVATE_KEY=$b/keys/archive.pem && ninja -C $b"
    if [[ ! -d $folder ]]; then
        printf 'no build folder %s (the first argument names one).\n%s\n' "$folder" "$make_one" >&2
        exit 1
    fi
    build=$(cd "$folder" && pwd)
    local cache=$build/CMakeCache.txt public=""
    key=""
    if [[ -f $cache ]]; then
        public=$(sed -n 's/^VELMORAN_ARCHIVE_KEY_PEM:[A-Z]*=//p' "$cache")
        key=$(sed -n 's/^VELMORAN_ARCHIVE_TEST_PRIVATE_KEY:[A-Z]*=//p' "$cache")
    fi
    [[ -n $key ]] || key=$build/keys/archive.pem
    if [[ -f $cache && -z $public ]]; then
        printf 'the build %s has no archive key of its own (VELMORAN_ARCHIVE_KEY_PEM is empty), so no patch signed here would be accepted by its updater.\n%s\n' \
            "$build" "$make_one" >&2
        exit 1
    fi
    if [[ ! -s $key ]]; then
        printf 'the build %s has no private archive key at %s to sign its patches with.\n%s\n' "$build" "$key" "$make_one" >&2
        exit 1
    fi
    for program; do
        [[ -x $build/$program ]] || { echo "build it first (ninja -C $build): $build/$program" >&2; exit 1; }
    done
}
