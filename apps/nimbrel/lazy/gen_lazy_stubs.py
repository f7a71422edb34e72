#!/usr/bin/env python3
"""Writes the lazy-binding stubs of the session's shared libraries (x86-64).

  gen_lazy_stubs.py OUT.cpp LIB.so:PREFIX[,PREFIX...] [...]
  gen_lazy_stubs.py --check EXECUTABLE LIB.so[:...] [...]

For every function a library exports whose name starts with one of its
prefixes, OUT.cpp defines (in one top-level asm block) a hidden symbol of that name: a jump through a slot
that is empty until the first call, which goes to kz_lazy_resolve (the
library is opened then, and the slot filled). The executable links these
instead of the libraries, so the process starts without them and loads each
one when something first calls into it. Only plain C names with a known
prefix are taken, so no C++ or runtime symbol can be captured by a stub.
"""
import re
import subprocess
import sys


def soname(path):
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    m = re.search(r"^\s*SONAME\s+(\S+)", out, re.M)
    if not m:
        sys.exit(f"gen_lazy_stubs: {path} has no SONAME")
    return m.group(1)


def functions(path, prefixes):
    out = subprocess.run(["nm", "-D", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 3 or parts[1] not in ("T", "W", "i"):
            continue
        name = parts[2].split("@")[0]
        if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) and name.startswith(tuple(prefixes)):
            names.add(name)
    return sorted(names)


def needed(path):
    out = subprocess.run(["objdump", "-p", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*NEEDED\s+(\S+)", out, re.M))


def check(executable, libs):
    """Fails when the executable still names one of the libraries: a call the
    stubs do not cover (a new prefix, a data symbol) linked it directly."""
    eager = sorted(needed(executable) & {soname(arg.rpartition(":")[0] or arg) for arg in libs})
    if eager:
        sys.exit(f"gen_lazy_stubs: {executable} still loads {', '.join(eager)} at start; "
                 "give the library's prefix to the stubs")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    if sys.argv[1] == "--check":
        check(sys.argv[2], sys.argv[3:])
        return
    out_path = sys.argv[1]
    libs = []
    symbols = []  # (name, library index)
    seen = set()
    for arg in sys.argv[2:]:
        path, _, prefixes = arg.rpartition(":")
        index = len(libs)
        libs.append(soname(path))
        for name in functions(path, prefixes.split(",")):
            if name not in seen:
                seen.add(name)
                symbols.append((name, index))

    s = ["  .pushsection .rodata",
         "  .globl kz_lazy_library_count", "  .hidden kz_lazy_library_count",
         "  .p2align 2", f"kz_lazy_library_count: .long {len(libs)}",
         "  .globl kz_lazy_symbol_count", "  .hidden kz_lazy_symbol_count",
         f"kz_lazy_symbol_count: .long {len(symbols)}"]
    s += ["  .section .rodata.str1.1,\"aMS\",@progbits,1"]
    for i, lib in enumerate(libs):
        s.append(f".Llib{i}: .asciz \"{lib}\"")
    for i, (name, _) in enumerate(symbols):
        s.append(f".Lname{i}: .asciz \"{name}\"")
    s += ["  .section .data.rel.ro,\"aw\"", "  .p2align 3", "  .globl kz_lazy_libraries",
          "  .hidden kz_lazy_libraries", "kz_lazy_libraries:"]
    s += [f"  .quad .Llib{i}" for i in range(len(libs))]
    s += ["  .globl kz_lazy_names", "  .hidden kz_lazy_names", "kz_lazy_names:"]
    s += [f"  .quad .Lname{i}" for i in range(len(symbols))]
    s += ["  .section .rodata", "  .globl kz_lazy_owner", "  .hidden kz_lazy_owner", "kz_lazy_owner:"]
    s += [f"  .byte {lib}" for _, lib in symbols]
    s += ["  .bss", "  .p2align 3", "  .globl kz_lazy_slots", "  .hidden kz_lazy_slots", "kz_lazy_slots:",
          f"  .zero {8 * max(1, len(symbols))}"]
    s += ["  .text"]
    for i, (name, _) in enumerate(symbols):
        s += [f"  .globl {name}", f"  .hidden {name}", f"  .type {name},@function", "  .p2align 4", f"{name}:",
              f"  movq kz_lazy_slots+{8 * i}(%rip), %r11", "  testq %r11, %r11", f"  jz .Lbind{i}",
              "  jmp *%r11", f".Lbind{i}:", f"  movl ${i}, %r11d", "  jmp kz_lazy_bind",
              f"  .size {name},.-{name}"]
    # Entered by a jump from a stub, with the caller's arguments untouched
    # and the stub's index in r11: saves every argument register (and rax,
    # the vector count of a variadic call), resolves, restores, jumps on.
    s += ["  .p2align 4", "kz_lazy_bind:",
          "  pushq %rdi", "  pushq %rsi", "  pushq %rdx", "  pushq %rcx", "  pushq %r8", "  pushq %r9",
          "  pushq %rax", "  subq $128, %rsp"]
    s += [f"  movdqu %xmm{k}, {16 * k}(%rsp)" for k in range(8)]
    s += ["  movl %r11d, %edi", "  call kz_lazy_resolve", "  movq %rax, %r11"]
    s += [f"  movdqu {16 * k}(%rsp), %xmm{k}" for k in range(8)]
    s += ["  addq $128, %rsp", "  popq %rax", "  popq %r9", "  popq %r8", "  popq %rcx", "  popq %rdx",
          "  popq %rsi", "  popq %rdi", "  jmp *%r11"]
    s += ["  .popsection", ""]
    with open(out_path, "w") as f:
        f.write("// Generated by gen_lazy_stubs.py; do not edit.\n")
        f.write('asm(R"KZ(\n' + "\n".join(s) + ')KZ");\n')


if __name__ == "__main__":
    main()
