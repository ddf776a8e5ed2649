#!/usr/bin/env python3
"""Checks of the installed kit, run by the firmware preset's ctest.

  check_kit.py SOURCE_DIR FIRMWARE_BUILD SCRATCH install
      runs the guide's recipe (docs/integration.md, the kit-recipe block):
      installs the kit, builds platform_driver/ from it alone, and checks
      the image and every object it was linked from with pe_check.py
      (native x86-64 COFF, no LTO bitcode, no start-up code or runtime)
  check_kit.py SOURCE_DIR FIRMWARE_BUILD SCRATCH mismatch
      a kit whose version.h comes from another kit: find_package refuses
      it, naming both versions, and a link of a driver compiled with those
      headers fails on the header's version symbol
"""

import glob
import os
import shutil
import subprocess
import sys

RECIPE_MARK = "<!-- kit-recipe -->"


def recipe(source_dir):
    lines = open(os.path.join(source_dir, "docs", "integration.md"), encoding="utf-8").read().splitlines()
    at = lines.index(RECIPE_MARK)
    if lines[at + 1] != "```sh":
        sys.exit("the kit recipe's block does not follow its mark")
    end = lines.index("```", at + 2)
    return "\n".join(lines[at + 2:end])


def run(args, env=None, cwd=None):
    return subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd, check=False)


def fail(what, result=None):
    print(f"FAIL {what}")
    if result is not None:
        print(result.stdout[-3000:], result.stderr[-3000:])
    sys.exit(1)


def install(source_dir, firmware_build, scratch):
    kit, driver = os.path.join(scratch, "kit"), os.path.join(scratch, "driver")
    env = dict(os.environ, FIRMWARE_BUILD=firmware_build, KIT=kit, DRIVER_BUILD=driver)
    result = run(["bash", "-euc", recipe(source_dir)], env=env, cwd=source_dir)
    if result.returncode != 0:
        fail("the guide's recipe", result)
    print("ok   recipe: kit installed, platform_driver built from it")
    # Every member of every library, extracted, and the driver's own objects.
    objects = glob.glob(os.path.join(driver, "CMakeFiles", "platform_driver_objs.dir", "*.obj"))
    libraries = sorted(glob.glob(os.path.join(kit, "lib", "hsti_kit", "*", "libhsti_kit_*.a")))
    if len(libraries) != 20:
        fail(f"expected 10 libraries in each of 2 flavours, found {len(libraries)}")
    for library in libraries:
        flavour = os.path.basename(os.path.dirname(library))
        out = os.path.join(scratch, "members", flavour, os.path.basename(library))
        os.makedirs(out)
        result = run(["llvm-ar", "x", os.path.abspath(library)], cwd=out)
        if result.returncode != 0:
            fail(f"llvm-ar x {library}", result)
        members = sorted(glob.glob(os.path.join(out, "*")))
        for member in members:
            with open(member, "rb") as f:
                head = f.read(4)
            if head[:2] == b"BC" or head == b"\xde\xc0\x17\x0b":
                fail(f"{library}: {os.path.basename(member)} is LLVM bitcode")
            if head[:2] != b"\x64\x86":
                fail(f"{library}: {os.path.basename(member)} is no x86-64 COFF object")
        if flavour == "print":
            objects += members
        print(f"ok   {flavour}/{os.path.basename(library)}: {len(members)} x86-64 COFF objects")
    image = os.path.join(driver, "platform_driver.efi")
    result = run([sys.executable, os.path.join(source_dir, "tools", "pe_check.py"), "check", image,
                  "--entry", "EmuPlatformDriverEntry", "--map", os.path.join(driver, "platform_driver.map"),
                  "--objects", *objects])
    print(result.stdout, end="")
    if result.returncode != 0:
        fail("pe_check.py on the platform driver and its objects", result)


def mismatch(source_dir, firmware_build, scratch):
    kit, driver = os.path.join(scratch, "kit"), os.path.join(scratch, "driver")
    result = run(["cmake", "--install", firmware_build, "--prefix", kit])
    if result.returncode != 0:
        fail("cmake --install", result)
    header = os.path.join(kit, "include", "hsti_kit", "version.h")
    text = open(header, encoding="utf-8").read()
    line = next(l for l in text.splitlines() if l.startswith("#define HSTI_KIT_VERSION \""))
    built = line.split('"')[1]
    tag = next(l for l in text.splitlines() if l.startswith("#define HSTI_KIT_VERSION_TAG ")).split()[2]
    text = text.replace(f'"{built}"', '"v0.0-other-kit"').replace(f"_TAG {tag}", "_TAG v0_0_other_kit")
    open(header, "w", encoding="utf-8").write(text)

    result = run(["cmake", "-S", os.path.join(source_dir, "platform_driver"), "-B", driver, "-G", "Ninja",
                  f"-DCMAKE_PREFIX_PATH={kit}",
                  f"-DCMAKE_TOOLCHAIN_FILE={kit}/lib/cmake/HstiKit/efi-toolchain.cmake"])
    said = " ".join((result.stdout + result.stderr).split())
    want = f"the headers are version v0.0-other-kit but {kit}/lib/hsti_kit/print/libhsti_kit_base.a is version {built}"
    if result.returncode == 0 or want not in said:
        fail(f"find_package accepted the mixed kit, or said something else than: {want}", result)
    print("ok   find_package: refused, naming both versions")

    obj = os.path.join(scratch, "platform_driver.obj")
    result = run(["clang", "--target=x86_64-unknown-windows", "-ffreestanding", "-c", "-I",
                  os.path.join(kit, "include"), os.path.join(source_dir, "platform_driver", "platform_driver.c"),
                  "-o", obj])
    if result.returncode != 0:
        fail("compiling the platform driver with the kit's headers", result)
    libraries = sorted(glob.glob(os.path.join(kit, "lib", "hsti_kit", "print", "*.a")))
    result = run(["lld-link", "/nologo", "/subsystem:efi_boot_service_driver", "/entry:DriverEntryPoint",
                  "/nodefaultlib", "/dll", "/opt:ref", f"/out:{os.path.join(scratch, 'mixed.efi')}", obj,
                  *libraries])
    if result.returncode == 0 or "undefined symbol: HstiKitVersion_heap_v0_0_other_kit" not in result.stdout + result.stderr:
        fail("the link of headers and libraries of different kits did not fail on the version symbol", result)
    print("ok   link: refused on the undefined version symbol")


def main(argv):
    if len(argv) != 5 or argv[4] not in ("install", "mismatch"):
        sys.exit(__doc__.strip())
    source_dir, firmware_build, scratch = (os.path.abspath(a) for a in argv[1:4])
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    (install if argv[4] == "install" else mismatch)(source_dir, firmware_build, scratch)


if __name__ == "__main__":
    main(sys.argv)
