-- The database every round of the SQL campaign starts from, sent as a script to each target and
-- copied into the file that sqlsmith reads the schema from. Rows are made by SQL from their
-- number alone, so that every target holds the same bytes: a few thousand of them, so that a
-- join costs something, with NULLs, extreme numbers, empty and long texts and blobs among them.
-- Nothing here may be a form that the cluster refuses (docs/replicated.md): a column declared
-- DATETIME, DATE, TIMESTAMP or BOOLEAN, say.

-- Every affinity, and declared types that map to them.
CREATE TABLE kinds(
  id INTEGER PRIMARY KEY,
  i INTEGER,
  r REAL,
  t TEXT,
  b BLOB,
  n NUMERIC,
  u,
  v VARCHAR(20) CHECK (length(v) <= 20),
  d DECIMAL(10, 5),
  f DOUBLE PRECISION,
  big UNSIGNED BIG INT
);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000)
INSERT INTO kinds(id, i, r, t, b, n, u, v, d, f, big)
SELECT x,
  CASE x % 11 WHEN 0 THEN NULL WHEN 1 THEN 9223372036854775807 WHEN 2 THEN -9223372036854775808
    WHEN 3 THEN 0 ELSE (x * 7919) % 100003 - 50000 END,
  CASE x % 13 WHEN 0 THEN NULL WHEN 1 THEN 1e308 WHEN 2 THEN 4.9e-324 WHEN 3 THEN -0.0
    WHEN 4 THEN -1.7976931348623157e308 ELSE x / 7.0 END,
  CASE x % 9 WHEN 0 THEN NULL WHEN 1 THEN '' WHEN 2 THEN 'ünïcödé ' || x WHEN 3 THEN ' ' || x || ' '
    WHEN 4 THEN printf('%.*c', 1 + x % 2000, 'w') WHEN 5 THEN 'O''Brien "q" \ ' || x
    ELSE 'text-' || x END,
  CASE x % 7 WHEN 0 THEN NULL WHEN 1 THEN x'' WHEN 2 THEN x'00ff00' ELSE zeroblob(x % 40) END,
  CASE x % 6 WHEN 0 THEN NULL WHEN 1 THEN '12.50' WHEN 2 THEN '1e3' WHEN 3 THEN 'abc'
    ELSE x * 3 END,
  CASE x % 5 WHEN 0 THEN NULL WHEN 1 THEN x WHEN 2 THEN x * 0.5 WHEN 3 THEN 'u' || x
    ELSE x'cafe' END,
  CASE WHEN x % 4 = 0 THEN NULL ELSE substr('abcdefghijklmnopqrstuvwxyz', 1 + x % 20, 20) END,
  CASE WHEN x % 8 = 0 THEN NULL ELSE x / 3.0 END,
  CASE WHEN x % 10 = 0 THEN NULL ELSE x * 1.25e-3 END,
  CASE WHEN x % 12 = 0 THEN NULL ELSE x * 1000000007 END
FROM c;

-- Keys, a case-blind collation, CHECKs, a default and generated columns, virtual and stored.
CREATE TABLE people(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE,
  email TEXT UNIQUE,
  age INTEGER CHECK (age BETWEEN 0 AND 150),
  score REAL DEFAULT 0.0,
  kind_id INTEGER REFERENCES kinds(id) ON DELETE SET NULL,
  name_length INTEGER GENERATED ALWAYS AS (length(name)) VIRTUAL,
  tag TEXT AS (upper(substr(name, 1, 3)) || '-' || (id % 10)) STORED
);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)
INSERT INTO people(id, name, email, age, score, kind_id)
SELECT x, CASE x % 4 WHEN 0 THEN 'Ann' WHEN 1 THEN 'bob' WHEN 2 THEN 'CHLOE' ELSE 'Dan' END || x,
  CASE WHEN x % 17 = 0 THEN NULL ELSE 'p' || x || '@example.org' END,
  CASE WHEN x % 19 = 0 THEN NULL ELSE x % 151 END, (x % 1000) / 10.0,
  CASE WHEN x % 23 = 0 THEN NULL ELSE 1 + (x * 37) % 3000 END
FROM c;

CREATE TABLE orders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  amount NUMERIC,
  placed TEXT,
  note TEXT,
  status TEXT CHECK (status IN ('new', 'paid', 'sent', 'void'))
);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 5000)
INSERT INTO orders(person_id, amount, placed, note, status)
SELECT 1 + (x * 13) % 2000, CASE WHEN x % 29 = 0 THEN NULL ELSE ((x * 31) % 10000) / 100.0 END,
  printf('2024-%02d-%02d %02d:%02d:00', 1 + x % 12, 1 + x % 28, x % 24, x % 60),
  CASE WHEN x % 3 = 0 THEN NULL ELSE 'note ' || (x % 97) END,
  CASE x % 4 WHEN 0 THEN 'new' WHEN 1 THEN 'paid' WHEN 2 THEN 'sent' ELSE 'void' END
FROM c;

-- A table that refers to itself, and one without rowid, with a key of two columns.
CREATE TABLE tree(
  id INTEGER PRIMARY KEY,
  parent INTEGER REFERENCES tree(id) ON DELETE CASCADE,
  label TEXT
);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)
INSERT INTO tree SELECT x, CASE WHEN x = 1 THEN NULL ELSE x / 2 END, 'node ' || x FROM c;

CREATE TABLE pairs(a INTEGER, b TEXT, c REAL, PRIMARY KEY (a, b)) WITHOUT ROWID;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000)
INSERT INTO pairs SELECT x % 50, 'b' || (x / 50), CASE WHEN x % 9 = 0 THEN NULL ELSE x * 0.1 END
FROM c;

CREATE TABLE audit(id INTEGER PRIMARY KEY, what TEXT NOT NULL, row_id INTEGER);

-- Indexes on an expression, partial, unique, descending.
CREATE INDEX people_lower_name ON people(lower(name));
CREATE INDEX people_kind ON people(kind_id) WHERE kind_id IS NOT NULL;
CREATE INDEX orders_open ON orders(person_id, amount) WHERE status <> 'void';
CREATE INDEX orders_amount ON orders(amount DESC, placed);
CREATE UNIQUE INDEX kinds_text ON kinds(t, id);
CREATE INDEX kinds_mod ON kinds(abs(i % 7), r);
CREATE INDEX tree_parent ON tree(parent);

-- Views: a join with aggregates, one over another, a window, a recursive walk.
CREATE VIEW person_totals AS
  SELECT p.id, p.name, count(o.id) AS orders, total(o.amount) AS spent, max(o.placed) AS last
  FROM people AS p LEFT JOIN orders AS o ON o.person_id = p.id GROUP BY p.id;
CREATE VIEW big_spenders AS SELECT * FROM person_totals WHERE spent > 200;
CREATE VIEW ranked_orders AS
  SELECT id, person_id, amount,
    row_number() OVER (PARTITION BY person_id ORDER BY amount DESC, id) AS rank,
    sum(amount) OVER (ORDER BY id ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS running
  FROM orders;
CREATE VIEW tree_depth AS
  WITH RECURSIVE walk(id, depth) AS (
    SELECT id, 0 FROM tree WHERE parent IS NULL
    UNION ALL SELECT tree.id, walk.depth + 1 FROM tree JOIN walk ON tree.parent = walk.id)
  SELECT * FROM walk;
CREATE VIEW kind_types AS
  SELECT id, typeof(i) AS ti, typeof(r) AS tr, typeof(n) AS tn, typeof(u) AS tu,
    CASE WHEN b IS NULL THEN 'none' ELSE hex(b) END AS hb
  FROM kinds;

-- Triggers: one that logs, one that refuses, one that cascades by hand, one instead of a view.
CREATE TRIGGER orders_logged AFTER INSERT ON orders BEGIN
  INSERT INTO audit(what, row_id) VALUES('order', new.id);
END;
CREATE TRIGGER people_age BEFORE UPDATE OF age ON people WHEN new.age < 0 BEGIN
  SELECT RAISE(ABORT, 'an age is never negative');
END;
CREATE TRIGGER tree_gone AFTER DELETE ON tree BEGIN
  INSERT INTO audit(what, row_id) VALUES('tree', old.id);
END;
CREATE TRIGGER big_spender_added INSTEAD OF INSERT ON big_spenders BEGIN
  INSERT INTO people(name) VALUES(new.name);
END;

-- Virtual tables: full text, and an R-tree.
CREATE VIRTUAL TABLE notes USING fts5(title, body);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)
INSERT INTO notes(rowid, title, body)
SELECT x, 'title ' || (x % 37),
  'the ' || CASE x % 3 WHEN 0 THEN 'quick' WHEN 1 THEN 'lazy' ELSE 'brown' END || ' fox ' || x
FROM c;
CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1, y0, y1);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 500)
INSERT INTO boxes SELECT x, x % 100, x % 100 + x % 7, x / 5, x / 5 + 3 FROM c;

-- A temporary table, on the round's connection only.
CREATE TEMP TABLE scratch(k INTEGER PRIMARY KEY, v TEXT, w);
INSERT INTO scratch VALUES(1, 'one', 1.5), (2, NULL, x'01'), (3, 'three', NULL);
