# An allocation-heavy workload: a million small objects built and sorted, a JSON round trip of
# some tens of megabytes, and a byte buffer grown piece by piece. Prints digests of the results.
import hashlib
import json
import random

rng = random.Random(20261216)

# A million small objects, sorted by a key that puts them in an order unrelated to their creation.
items = [(rng.random(), "item-%07d" % i, i % 97) for i in range(1_000_000)]
items.sort()
order = hashlib.sha256()
for key, name, group in items[::1000]:
    order.update(("%.12f %s %d\n" % (key, name, group)).encode())
print("sorted", len(items), "first", items[0][1], "last", items[-1][1], order.hexdigest())
by_group = {}
for key, name, group in items:
    by_group.setdefault(group, []).append(name)
print("groups", len(by_group), "largest", max(len(v) for v in by_group.values()))
del items, by_group

# A JSON round trip of tens of megabytes.
doc = {
    "records": [
        {
            "id": i,
            "name": "record-%d" % i,
            "value": round(rng.uniform(-1e6, 1e6), 6),
            "tags": ["t%d" % (i % 13), "u%d" % (i % 17)],
            "nested": {"a": i * 3, "b": [i, i + 1, i + 2], "flag": i % 2 == 0},
        }
        for i in range(130_000)
    ]
}
text = json.dumps(doc, sort_keys=True)
back = json.loads(text)
print("json", len(text), "bytes, round trip equal:", back == doc,
      hashlib.sha256(text.encode()).hexdigest())
del doc, back, text

# A buffer grown in many steps, then cut down.
buf = bytearray()
for i in range(30_000):
    buf += bytes([i & 0xFF]) * (i % 1500 + 1)
print("buffer", len(buf), hashlib.sha256(buf).hexdigest())
del buf[1000:]
print("buffer cut", len(buf), hashlib.sha256(buf).hexdigest())
