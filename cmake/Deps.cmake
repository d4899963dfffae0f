# Every third-party library the tree uses, as imported targets, found in one
# place so the layers above only name them.
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
if(KX_BENCH)
  find_package(benchmark QUIET)
endif()

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(TOMMATH REQUIRED IMPORTED_TARGET libtommath)
pkg_check_modules(PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
pkg_check_modules(FDKAAC REQUIRED IMPORTED_TARGET fdk-aac)
pkg_check_modules(AV REQUIRED IMPORTED_TARGET libavcodec libavutil libavformat libswscale)
# Debian's libyuv has no pkg-config file.
find_library(YUV_LIB yuv REQUIRED)
find_path(YUV_INCLUDE libyuv.h REQUIRED)
add_library(kx_yuv INTERFACE)
target_link_libraries(kx_yuv INTERFACE ${YUV_LIB})
target_include_directories(kx_yuv SYSTEM INTERFACE ${YUV_INCLUDE})
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-damage xcb-shm xcb-randr xcb-xfixes xcb-composite xcb-xtest xcb-image xcb-ewmh xcb-icccm)
# The keyboard map as applications read it (XKB): the event injector picks
# Num Lock by it; the tests' X client reads keys through Xlib's XKB as
# GTK does.
pkg_check_modules(XKB REQUIRED IMPORTED_TARGET xkbcommon xkbcommon-x11)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(NLROUTE REQUIRED IMPORTED_TARGET libnl-route-3.0)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)

find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
find_path(MBEDTLS_INCLUDE mbedtls/aes.h REQUIRED)
add_library(kx_mbedcrypto INTERFACE)
target_link_libraries(kx_mbedcrypto INTERFACE ${MBEDCRYPTO_LIB})
target_include_directories(kx_mbedcrypto SYSTEM INTERFACE ${MBEDTLS_INCLUDE})

find_path(ASIO_INCLUDE asio.hpp REQUIRED)
add_library(kx_asio INTERFACE)
target_include_directories(kx_asio SYSTEM INTERFACE ${ASIO_INCLUDE})
# Asio decides between aligned_alloc/free and operator new/delete for its
# recycled handler memory from a libstdc++ macro that is only defined once a
# standard header has been read, so the choice followed each file's include
# order: a block taken in one file and given back in another was freed by the
# wrong function (alloc-dealloc-mismatch under AddressSanitizer). One fixed
# choice for every file keeps the recycling consistent.
target_compile_definitions(kx_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(kx_asio INTERFACE Threads::Threads)

find_package(nlohmann_json REQUIRED)

find_program(NODE_EXECUTABLE node)
find_program(SYSTEM_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
