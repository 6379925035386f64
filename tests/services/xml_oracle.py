#!/usr/bin/python3
"""Outside reader for the engine's XML tests, through lxml.

  xml_oracle.py text FILE    prints the concatenated text of the document element (UTF-8)
  xml_oracle.py table FILE   prints each symbol-table entry of the root's text as
                             hex(key) SP hex(value) LF, read by the text format's own rules
"""
import sys

from lxml import etree


def root_text(path):
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    root = etree.parse(path, parser).getroot()
    return "".join(root.itertext())


def table(text):
    entries = []
    seen = set()
    data = text.encode("utf-8")
    position = 0
    while position < len(data):
        end = position
        while end < len(data) and data[end] not in b"\r\n":
            end += 1
        line = data[position:end]
        if data[end:end + 2] == b"\r\n":
            position = end + 2
        else:
            position = end + 1
        key_end = 0
        while key_end < len(line) and line[key_end] not in b" \t\v\f\0":
            key_end += 1
        key = line[:key_end]
        value = line[key_end:].lstrip(b" \t\0")
        if not key or key.startswith(b"#") or key in seen:
            continue
        seen.add(key)
        entries.append((key, value))
    return entries


def main():
    mode, path = sys.argv[1], sys.argv[2]
    text = root_text(path)
    if mode == "text":
        sys.stdout.buffer.write(text.encode("utf-8"))
    else:
        for key, value in table(text):
            sys.stdout.write(key.hex() + " " + value.hex() + "\n")


if __name__ == "__main__":
    main()
