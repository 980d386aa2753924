#!/usr/bin/python3
"""Validates drumlin's JSON documents against their schemas with python3-jsonschema (Debian's).

    validate.py SCHEMA_DIR FILE...        every FILE must validate; exit 1 otherwise
    validate.py --invalid SCHEMA_DIR FILE...   every FILE must be refused; exit 1 otherwise

Each document's schema is chosen by its own envelope: "format" and "formatVersion" (a capture of
version 1 gives its version as "version"), docs/schemas/<format>-<version>.schema.json. A document
whose schema is missing fails. The validator missing is a failure too (exit 2), never a skip.
"""
import json
import os
import sys

try:
    from jsonschema import Draft202012Validator
except ImportError as e:  # the test command installs python3-jsonschema (scripts/setup.sh)
    sys.stderr.write("validate.py: python3-jsonschema is missing (%s): install it with scripts/setup.sh\n" % e)
    sys.exit(2)


def schema_name(document):
    if not isinstance(document, dict) or not isinstance(document.get("format"), str):
        return None
    version = document.get("formatVersion", document.get("version"))
    if not isinstance(version, int) or isinstance(version, bool):
        return None
    return "%s-%d.schema.json" % (document["format"], version)


def main(argv):
    invalid = argv[:1] == ["--invalid"]
    if invalid:
        argv = argv[1:]
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    schema_dir, files = argv[0], argv[1:]
    validators = {}
    failed = 0
    for path in files:
        with open(path, encoding="utf-8") as f:
            document = json.load(f)
        name = schema_name(document)
        errors = []
        if name is None or not os.path.exists(os.path.join(schema_dir, name)):
            errors = ["no schema for this document (%s)" % name]
        else:
            if name not in validators:
                with open(os.path.join(schema_dir, name), encoding="utf-8") as f:
                    schema = json.load(f)
                Draft202012Validator.check_schema(schema)
                validators[name] = Draft202012Validator(schema)
            errors = ["%s: %s" % ("/".join(str(p) for p in e.absolute_path), e.message)
                      for e in validators[name].iter_errors(document)]
        if invalid:
            if not errors:
                print("FAIL %s: accepted by %s, but it is no valid document" % (path, name))
                failed += 1
            else:
                print("ok   %s: refused (%s)" % (path, errors[0][:160]))
        elif errors:
            failed += 1
            print("FAIL %s against %s:" % (path, name))
            for e in errors[:10]:
                print("       " + e[:300])
        else:
            print("ok   %s (%s)" % (path, name))
    print("%d passed, %d failed" % (len(files) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
