# hstiview.efi: the UEFI Shell application for integrators that lists every
# HSTI table of a running platform (tools/uefi/hstiview.cpp). It links none of
# the driver's code: its UEFI definitions are its own, its words those of
# text/hsti_text.cpp. Included by cmake/firmware.cmake; the image is
# build/firmware/hstiview.efi.
set(_uefi ${CMAKE_SOURCE_DIR}/tools/uefi)
hsti_efi_image(hstiview ENTRY HstiViewMain SUBSYSTEM efi_application
  SOURCES ${_uefi}/hstiview.cpp ${_uefi}/hsti_view.cpp ${CMAKE_SOURCE_DIR}/text/hsti_text.cpp)
hsti_use_version(hstiview_objs)
