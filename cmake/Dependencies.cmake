# Third-party libraries, all from Debian 12 packages (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(roaring REQUIRED CONFIG)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBIDN REQUIRED IMPORTED_TARGET libidn)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
if(DUNVO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(DUNVO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is compiled once (libs/asio-impl) instead of in every translation unit.
add_library(dunvo_asio INTERFACE)
target_compile_definitions(dunvo_asio INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE
  # Coroutine frames and handlers are recycled per thread and per purpose;
  # Asio keeps 2 of each, while every take in flight holds some four frames
  # (64 clients taking at once: about 3 heap allocations per take and
  # give-back with 16 slots, under 1 with 64). At most 64 KiB per thread
  # and purpose.
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=64)
target_link_libraries(dunvo_asio INTERFACE Boost::headers Threads::Threads)
