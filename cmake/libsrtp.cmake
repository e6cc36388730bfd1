# libsrtp2, the SRTP of camCast's live senders (src/camcast/rtpout.cpp), as
# the imported target tavok::libsrtp. vcpkg (the Windows wheel) installs a
# CMake package with the target libSRTP::srtp2; Debian's libsrtp2-dev only
# the headers and a library, found by name.
if(NOT TARGET tavok::libsrtp)
  find_package(libSRTP CONFIG QUIET)
  if(TARGET libSRTP::srtp2)
    add_library(tavok::libsrtp INTERFACE IMPORTED)
    target_link_libraries(tavok::libsrtp INTERFACE libSRTP::srtp2)
  else()
    find_path(LIBSRTP_INCLUDE_DIR srtp2/srtp.h)
    # The shared library: a static one is rarely built position-independent.
    find_library(LIBSRTP_LIBRARY NAMES srtp2 libsrtp2)
    if(NOT LIBSRTP_INCLUDE_DIR OR NOT LIBSRTP_LIBRARY)
      message(FATAL_ERROR "libsrtp2 not found (Debian: libsrtp2-dev; Windows: vcpkg install libsrtp[openssl]:x64-windows-static-md, with -DVCPKG_TARGET_TRIPLET=x64-windows-static-md)")
    endif()
    add_library(tavok::libsrtp UNKNOWN IMPORTED)
    set_target_properties(tavok::libsrtp PROPERTIES IMPORTED_LOCATION "${LIBSRTP_LIBRARY}"
                          INTERFACE_INCLUDE_DIRECTORIES "${LIBSRTP_INCLUDE_DIR}")
  endif()
endif()
