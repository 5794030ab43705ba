#!/usr/bin/env python3
"""Agreement of kelto_stacktrace_symbols with eu-addr2line and llvm-symbolizer.

Builds the workload module (agreement_workload.cpp) with g++ and with clang++ (DWARF 4 and 5, no
.debug_aranges), a stripped g++ build whose debug information lies in a .gnu_debuglink file, and
takes the C library with its debug file (libc6-dbg). Samples code addresses of each (every Nth
instruction of .text, as objdump lists them), resolves them with the three, and compares per
address the chain of (file, line) from the innermost inlined function out, and its depth.

    bench/stacktrace/agreement.py --driver build/native-release/bin/symbols_resolve_list
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw).stdout


def build_cases(work, libc):
    src = os.path.join(HERE, "agreement_workload.cpp")
    cases = []
    gcc = os.path.join(work, "libworkload_gcc.so")
    run(["g++", "-std=c++17", "-O2", "-g", "-fPIC", "-shared", "-o", gcc, src])
    cases.append(("g++ -O2 -g", gcc))
    for version in ("4", "5"):
        out = os.path.join(work, f"libworkload_clang{version}.so")
        run(["clang++-14", "-std=c++17", "-O2", "-g", f"-gdwarf-{version}", "-fPIC", "-shared",
             "-o", out, src])
        cases.append((f"clang++ -O2 -gdwarf-{version}", out))
    stripped = os.path.join(work, "libworkload_stripped.so")
    debug = stripped + ".debug"
    run(["g++", "-std=c++17", "-O2", "-g", "-fPIC", "-shared", "-o", stripped, src])
    run(["objcopy", "--only-keep-debug", stripped, debug])
    run(["strip", "--strip-all", stripped])
    run(["objcopy", "--add-gnu-debuglink=" + debug, stripped], cwd=work)
    cases.append(("stripped + .gnu_debuglink", stripped))
    cases.append(("libc + libc6-dbg", libc))
    return cases


def sample(path, count):
    listing = run(["objdump", "-d", "--no-show-raw-insn", "-j", ".text", path])
    addresses = [int(m.group(1), 16) for m in re.finditer(r"^\s+([0-9a-f]+):", listing, re.M)]
    step = max(1, len(addresses) // count)
    return addresses[::step][:count]


def norm_file(name):
    if not name or name.startswith("??"):
        return ""
    return os.path.normpath(name)


def clean(chain):
    """A chain that knows no file and no line at all is no chain."""
    chain = [(norm_file(f), int(l)) for f, l in chain]
    return [] if all(not f and l == 0 for f, l in chain) else chain


def kelto(driver, path, addresses):
    p = subprocess.run([driver, path], input="".join(f"{a:x}\n" for a in addresses),
                       capture_output=True, text=True, check=True)
    out = {}
    for line in p.stdout.splitlines():
        fields = line.split("\t")
        head = fields[0].split()
        chain = []
        for entry in fields[1:]:
            function, file, number = entry.rsplit("|", 2)
            chain.append((file, number))
        out[int(head[0], 16)] = clean(chain)
    return out, p.stderr.strip()


def eu_addr2line(path, addresses):
    # It ends with status 1 when any address is unknown to it: its answers are read all the same.
    text = run(["eu-addr2line", "-a", "-f", "-i", "-e", path] + [hex(a) for a in addresses],
               check=False)
    out = {}
    current = None
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        if re.fullmatch(r"0x[0-9a-f]+", lines[i]):
            current = int(lines[i], 16)
            out[current] = []
            i += 1
            continue
        # function, then file:line[:column]
        location = lines[i + 1] if i + 1 < len(lines) else "??:0"
        m = re.fullmatch(r"(.*?):(\d+)(?::\d+)?", location)
        out[current].append((m.group(1), m.group(2)) if m else ("", 0))
        i += 2
    return {a: clean(c) for a, c in out.items()}


def llvm_symbolizer(path, addresses):
    text = run(["llvm-symbolizer", "--output-style=JSON", "--obj=" + path] +
               [hex(a) for a in addresses])
    out = {}
    for record in json.loads(text):
        chain = [(s.get("FileName", ""), s.get("Line", 0)) for s in record.get("Symbol", [])]
        out[int(record["Address"], 16)] = clean(chain)
    return out


def same_file(a, b):
    # eu-addr2line leaves a path relative to the unit's directory as the line table has it; the
    # others join it to that directory.
    if a == b:
        return True
    if a and b and (not os.path.isabs(a) or not os.path.isabs(b)):
        rel, full = (a, b) if not os.path.isabs(a) else (b, a)
        return full.endswith("/" + rel)
    return False


def compare(x, y):
    files = lines = depths = whole = 0
    differ = []
    for a in x:
        cx, cy = x[a], y.get(a, [])
        fx = cx[0][0] if cx else ""
        fy = cy[0][0] if cy else ""
        lx = cx[0][1] if cx else 0
        ly = cy[0][1] if cy else 0
        f_ok = same_file(fx, fy)
        l_ok = lx == ly
        d_ok = len(cx) == len(cy)
        all_ok = d_ok and all(same_file(p[0], q[0]) and p[1] == q[1] for p, q in zip(cx, cy))
        files += f_ok
        lines += l_ok
        depths += d_ok
        whole += all_ok
        if not all_ok:
            differ.append((a, cx, cy))
    n = len(x)
    return [100.0 * v / n for v in (files, lines, depths, whole)], differ


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--driver", required=True)
    parser.add_argument("--samples", type=int, default=400)
    parser.add_argument("--libc", default="/lib/x86_64-linux-gnu/libc.so.6")
    parser.add_argument("--disagreements", default=None, help="file to list them in")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="kelto_agreement_")
    cases = build_cases(work, args.libc)
    print(f"{'case':28} {'vs':16} {'n':>4} {'file%':>7} {'line%':>7} {'depth%':>7} {'all%':>7}")
    report = []
    for name, path in cases:
        addresses = sample(path, args.samples)
        k, cost = kelto(args.driver, path, addresses)
        e = eu_addr2line(path, addresses)
        l = llvm_symbolizer(path, addresses)
        for peer, answers in (("eu-addr2line", e), ("llvm-symbolizer", l)):
            figures, differ = compare(k, answers)
            print(f"{name:28} {peer:16} {len(addresses):4} " +
                  " ".join(f"{v:7.2f}" for v in figures))
            for a, cx, cy in differ:
                report.append(f"{name} | {peer} | {a:#x}\n  kelto: {cx}\n  peer:  {cy}")
        figures, _ = compare(e, l)
        print(f"{name:28} {'(eu vs llvm)':16} {len(addresses):4} " +
              " ".join(f"{v:7.2f}" for v in figures))
        print(f"{'':28} kelto cost: {cost}")
    # Cost over the C library: the address space taken and the time of the first resolutions in a
    # fresh process, against one addr2line process given the same addresses.
    addresses = sample(args.libc, 600)
    _, cost = kelto(args.driver, args.libc, addresses)
    figures = dict(zip(cost.split()[::2], map(float, cost.split()[1::2])))
    start = time.perf_counter()
    run(["addr2line", "-f", "-i", "-e", args.libc] + [hex(a) for a in addresses])
    addr2line_ms = (time.perf_counter() - start) * 1000
    start = time.perf_counter()
    run(["addr2line", "-f", "-i", "-e", args.libc, hex(addresses[0])])
    addr2line_one_ms = (time.perf_counter() - start) * 1000
    print(f"\nlibc, {len(addresses)} addresses: VmSize growth "
          f"{figures['vmsize_growth_kib'] / 1024:.1f} MiB; kelto all {figures['all_ms']:.1f} ms "
          f"vs one addr2line process {addr2line_ms:.1f} ms: ratio "
          f"{figures['all_ms'] / addr2line_ms:.3f}; first address {figures['first_ms']:.1f} ms vs "
          f"addr2line on it alone {addr2line_one_ms:.1f} ms: ratio "
          f"{figures['first_ms'] / addr2line_one_ms:.3f}")
    if args.disagreements:
        with open(args.disagreements, "w") as f:
            f.write("\n".join(report) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
