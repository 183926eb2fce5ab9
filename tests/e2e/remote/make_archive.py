#!/usr/bin/python3
"""Writes a gzip-compressed tar for the tunnel tests, entries exactly as named.

  make_archive.py <out.tar.gz> <entries.json>

entries.json is a list of entries: {"name": ..., "file": <path to copy>} or
{"name": ..., "data": <text>} for a file (mode 0755), {"name": ..., "link": <target>}
for a symbolic link, {"count": n, "prefix": ...} for n small files. Names are
not cleaned, so a test can hand the program an archive it must refuse.
"""
import io
import json
import sys
import tarfile


def add_file(tar, name, data):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = 0o755
    tar.addfile(info, io.BytesIO(data))


def main():
    out, entries_path = sys.argv[1], sys.argv[2]
    with open(entries_path, encoding="utf-8") as f:
        entries = json.load(f)
    with tarfile.open(out, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for e in entries:
            if "count" in e:
                for i in range(e["count"]):
                    add_file(tar, f"{e['prefix']}{i}", b"x")
            elif "link" in e:
                info = tarfile.TarInfo(e["name"])
                info.type = tarfile.SYMTYPE
                info.linkname = e["link"]
                tar.addfile(info)
            elif "file" in e:
                with open(e["file"], "rb") as src:
                    add_file(tar, e["name"], src.read())
            else:
                add_file(tar, e["name"], e["data"].encode())


if __name__ == "__main__":
    main()
