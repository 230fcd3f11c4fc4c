#!/usr/bin/env python3
"""Puts the page together as one self-contained file: the module's script in
place of the template's "<!-- module -->" line, with its WebAssembly
gzip-compressed as base64 in GLOBE_DEMO_WASM (the page inflates it with the
browser's DecompressionStream), the one-line description in place of each
@DESCRIPTION@, and the preview picture (a frame of the demo, for link
previews) as a data URL in place of each @PREVIEW@.

Usage: make_page.py TEMPLATE MODULE.js MODULE.wasm PREVIEW.{png,jpg} OUT.html
"""
import base64
import gzip
import os
import sys

DESCRIPTION = ("The Earth turning and zooming on a hand-held's 220 \u00d7 176 LCD, in the browser: the demo's own "
               "code, or the device's firmware run cycle by cycle on an emulated Cortex-M0+.")


def main():
    template, module, wasm, preview, out = sys.argv[1:6]
    with open(template, encoding="utf-8") as f:
        page = f.read()
    with open(module, encoding="utf-8") as f:
        script = f.read()
    with open(wasm, "rb") as f:
        # mtime 0: the same module makes the same page.
        packed = base64.b64encode(gzip.compress(f.read(), compresslevel=9, mtime=0)).decode("ascii")
    with open(preview, "rb") as f:
        kind = "jpeg" if preview.endswith((".jpg", ".jpeg")) else "png"
        picture = f"data:image/{kind};base64," + base64.b64encode(f.read()).decode("ascii")
    if "<!-- module -->" not in page:
        sys.exit(f"{template}: no <!-- module --> line")
    if "</script" in script:
        sys.exit(f"{module}: contains </script, which would end the page's script early")
    page = page.replace("@DESCRIPTION@", DESCRIPTION).replace("@PREVIEW@", picture)
    page = page.replace("<!-- module -->",
                        "<script>\nconst GLOBE_DEMO_WASM = \"" + packed + "\";\n" + script + "\n</script>")
    with open(out + ".tmp", "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
