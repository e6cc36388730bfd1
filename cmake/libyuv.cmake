# libyuv, the BGR to I420 conversion of camCast's live video path, as the
# imported target tavok::libyuv. vcpkg (the Windows wheel) installs a CMake
# package with the target `yuv`; Debian's libyuv-dev only a header and a
# library, found by name.
if(NOT TARGET tavok::libyuv)
  find_package(libyuv CONFIG QUIET)
  if(TARGET yuv)
    add_library(tavok::libyuv INTERFACE IMPORTED)
    target_link_libraries(tavok::libyuv INTERFACE yuv)
  else()
    find_path(LIBYUV_INCLUDE_DIR libyuv.h)
    # The shared library: a static one is rarely built position-independent.
    find_library(LIBYUV_LIBRARY NAMES yuv libyuv)
    if(NOT LIBYUV_INCLUDE_DIR OR NOT LIBYUV_LIBRARY)
      message(FATAL_ERROR "libyuv not found (Debian: libyuv-dev; Windows: vcpkg install "
                          "libyuv:x64-windows-static-md, and -DVCPKG_TARGET_TRIPLET=x64-windows-static-md "
                          "with vcpkg's toolchain file)")
    endif()
    add_library(tavok::libyuv UNKNOWN IMPORTED)
    set_target_properties(tavok::libyuv PROPERTIES IMPORTED_LOCATION "${LIBYUV_LIBRARY}"
                          INTERFACE_INCLUDE_DIRECTORIES "${LIBYUV_INCLUDE_DIR}")
  endif()
endif()
