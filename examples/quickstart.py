"""The Python quickstart: open a file, register a collection, insert, get, a transaction, reopen.

    python examples/quickstart.py DIR
"""
import json
import os
import sys

import zarnith

path = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "people.zdb")

db = zarnith.Database.open(path)
fields = json.dumps([
    {"path": ["id"], "type": "int64"},
    {"path": ["name"], "type": "string", "constraints": [{"nonempty": True}]},
    {"path": ["city"], "type": {"optional": "string"}},
])
indexes = json.dumps([{"name": "by_name", "path": ["name"], "kind": "index"}])
print("register_collection ->", db.register_collection("people", fields, "id", indexes))

db.insert("people", {"id": 1, "name": "Ada", "city": "London"})
print("get 1 ->", db.get("people", 1))
print("get 2 ->", db.get("people", 2))

with db.transaction():
    db.insert("people", {"id": 2, "name": "Bob", "city": None})
    db.delete("people", 1)

try:
    with db.transaction():
        db.insert("people", {"id": 3, "name": "Cy"})
        raise KeyboardInterrupt  # any exception rolls the transaction back
except KeyboardInterrupt:
    pass

try:
    db.insert("people", {"id": 4, "name": ""})
except zarnith.ZarnithValidationError as error:
    print("refused:", error, error.details)

del db  # the last reference closes the file and releases its lock
db = zarnith.Database.open(path)
print("after reopen: collections", db.collection_names(), "get 1 ->", db.get("people", 1), "get 2 ->",
      db.get("people", 2), "get 3 ->", db.get("people", 3))
