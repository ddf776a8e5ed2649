# clang++ for x86_64-unknown-windows: the native calling convention is the
# UEFI one and objects are COFF, which lld-link turns into PE32+ images.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(HSTI_EFI_TARGET x86_64-unknown-windows)
# Objects only: the images are linked by lld-link directly.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
find_program(HSTI_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
