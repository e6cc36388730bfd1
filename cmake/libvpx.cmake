# libvpx, the VP8 encoder of camCast's live connections, as the imported
# target tavok::libvpx. vcpkg (the Windows wheel) installs a CMake package
# with the target unofficial::libvpx::libvpx; Debian's libvpx-dev only the
# headers and a library, found by name.
if(NOT TARGET tavok::libvpx)
  find_package(unofficial-libvpx CONFIG QUIET)
  if(TARGET unofficial::libvpx::libvpx)
    add_library(tavok::libvpx INTERFACE IMPORTED)
    target_link_libraries(tavok::libvpx INTERFACE unofficial::libvpx::libvpx)
  else()
    find_path(LIBVPX_INCLUDE_DIR vpx/vpx_encoder.h)
    # The shared library: a static one is rarely built position-independent.
    find_library(LIBVPX_LIBRARY NAMES vpx vpxmd libvpx)
    if(NOT LIBVPX_INCLUDE_DIR OR NOT LIBVPX_LIBRARY)
      message(FATAL_ERROR "libvpx not found (Debian: libvpx-dev; Windows: vcpkg install libvpx:x64-windows-static-md, with -DVCPKG_TARGET_TRIPLET=x64-windows-static-md)")
    endif()
    add_library(tavok::libvpx UNKNOWN IMPORTED)
    set_target_properties(tavok::libvpx PROPERTIES IMPORTED_LOCATION "${LIBVPX_LIBRARY}"
                          INTERFACE_INCLUDE_DIRECTORIES "${LIBVPX_INCLUDE_DIR}")
  endif()
endif()
