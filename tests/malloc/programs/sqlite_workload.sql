-- A generated table loaded into a database file and queried: inserts, an index, joins, grouping,
-- sorting, updates, deletes, VACUUM and an integrity check.
PRAGMA journal_mode = WAL;
CREATE TABLE item(id INTEGER PRIMARY KEY, grp INTEGER, name TEXT, value REAL, note TEXT);
WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 300000)
INSERT INTO item SELECT x, x % 97, 'name-' || x, (x * 7919 % 10007) / 7.0, printf('%.*c', x % 200, 'n') FROM n;
CREATE INDEX item_grp ON item(grp, value);
CREATE TABLE pair AS SELECT a.id AS a, b.id AS b FROM item a JOIN item b ON b.id = a.id * 3 WHERE a.grp < 40;
SELECT count(*), sum(length(note)), round(sum(value), 3) FROM item;
SELECT grp, count(*), round(avg(value), 4), min(name), max(name) FROM item GROUP BY grp ORDER BY grp LIMIT 12;
SELECT name, value FROM item ORDER BY value DESC, id LIMIT 8;
SELECT count(*), sum(a), sum(b) FROM pair;
SELECT group_concat(name, ',') FROM (SELECT name FROM item WHERE grp = 13 ORDER BY value LIMIT 20);
UPDATE item SET note = upper(note) || name WHERE grp % 3 = 0;
DELETE FROM item WHERE id % 5 = 0;
SELECT count(*), sum(length(note)) FROM item;
VACUUM;
PRAGMA integrity_check;
SELECT grp, count(DISTINCT value) FROM item GROUP BY grp HAVING count(*) > 2470 ORDER BY 2 DESC, 1 LIMIT 5;
