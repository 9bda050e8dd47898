"""Typed models and read-only SQL: a dataclass becomes a collection, then a DB-API cursor reads it.

    python examples/models_and_sql.py DIR
"""
import dataclasses
import os
import sys
from typing import Annotated, Optional

import zarnith
from zarnith import dbapi, models


@dataclasses.dataclass
class Book:
    __zarnith_primary_key__ = "id"
    __zarnith_indexes__ = [models.index("year")]
    id: int
    title: Annotated[str, models.constrained(nonempty=True)]
    year: int
    subtitle: Optional[str] = None


path = os.path.join(sys.argv[1] if len(sys.argv) > 1 else ".", "books.zdb")
db = zarnith.Database.open(path)
books = models.collection(db, Book)
for book in [Book(1, "Dune", 1965), Book(2, "Solaris", 1961), Book(3, "Neuromancer", 1984, "Sprawl 1")]:
    books.insert(book)
print("get 3 ->", books.get(3))
print("year == 1961 ->", books.where("year", 1961).all())
try:
    books.insert(Book(4, "", 2000))
except zarnith.ZarnithValidationError as error:
    print("refused:", error)

connection = dbapi.connect(path)
cursor = connection.cursor()
cursor.execute("SELECT title, year FROM books WHERE year < ? ORDER BY year DESC", (1970,))
print("SQL columns ->", [column[0] for column in cursor.description])
print("SQL rows ->", cursor.fetchall())
connection.close()
