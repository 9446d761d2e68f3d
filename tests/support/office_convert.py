"""Converts DOCX files to PDF in the LibreOffice that scripts/test keeps listening for the whole run.

    office_convert.py PORT LOCK_FILE OUT_DIR FILE...

Each FILE becomes OUT_DIR/<name>.pdf. One conversion at a time across every test process (an exclusive lock
on LOCK_FILE): the office serialises its work anyway, and documents loaded side by side from several
connections can bring it down for the rest of the run. A file the office refuses is reported on stderr and
gets no PDF, as with soffice --convert-to, and the others are still converted. Exits 2 when the office
cannot be reached.
Runs under the system's Python, where the Debian package python3-uno puts the `uno` module.
"""
import fcntl
import os
import sys

import uno
from com.sun.star.beans import PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def main():
    if len(sys.argv) < 5:
        print("usage: office_convert.py PORT LOCK_FILE OUT_DIR FILE...", file=sys.stderr)
        return 2
    port, lock_file, out_dir, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    try:
        ctx = resolver.resolve("uno:socket,host=127.0.0.1,port=%s;urp;StarOffice.ComponentContext" % port)
    except Exception as e:  # the bridge raises its own exception types
        print("office on port %s unreachable: %s" % (port, e), file=sys.stderr)
        return 2
    desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    with open(lock_file, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for f in files:
            out = os.path.join(out_dir, os.path.splitext(os.path.basename(f))[0] + ".pdf")
            doc = None
            try:
                doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(os.path.abspath(f)), "_blank", 0,
                                                   (prop("Hidden", True),))
                if doc is None:
                    raise RuntimeError("not opened")
                doc.storeToURL(uno.systemPathToFileUrl(os.path.abspath(out)),
                               (prop("FilterName", "writer_pdf_Export"),))
            except Exception as e:
                print("%s: %s" % (f, e), file=sys.stderr)
            finally:
                if doc is not None:
                    try:
                        doc.close(True)
                    except Exception:
                        pass
    return 0


if __name__ == "__main__":
    status = main()
    sys.stdout.flush()
    sys.stderr.flush()
    # Leave without the interpreter's clean-up: tearing down the UNO bridge there can crash the process
    # (seen as a segmentation fault after every PDF was written), which would fail a conversion that worked.
    os._exit(status)
