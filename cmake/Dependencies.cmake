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
  # Handlers are recycled per thread and per purpose; Asio keeps 2 of each,
  # while every take in flight holds several (64 clients taking at once:
  # about 3 heap allocations per take and give-back with 16 slots, under 1
  # with 64). Coroutine frames have their own cache (frame_cache.hpp).
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=64)
target_link_libraries(dunvo_asio INTERFACE Boost::headers Threads::Threads)
# Every translation unit that uses Asio sees the frame allocator's
# specialisations before any coroutine: see the header.
target_compile_options(dunvo_asio INTERFACE
  "$<$<COMPILE_LANGUAGE:CXX>:-include${PROJECT_SOURCE_DIR}/libs/asio-impl/include/asio_impl/frame_cache.hpp>")
