# selftest.efi: the real processor backend checked against QEMU's devices
# (e2e/run.sh, boot "selftest"). Included by cmake/firmware.cmake.
hsti_efi_image(selftest ENTRY SelfTestMain SUBSYSTEM efi_application
  SOURCES ${CMAKE_SOURCE_DIR}/e2e/selftest.cpp ${CMAKE_SOURCE_DIR}/e2e/console.cpp DRIVER hsti_fw)
