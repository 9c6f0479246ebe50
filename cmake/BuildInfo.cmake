# The commit id is fixed when the build is configured: 40 hex digits, or 40
# zeros when the source tree is not a git checkout.
set(DUNVO_COMMIT_ID "0000000000000000000000000000000000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _dunvo_head OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _dunvo_git_rc ERROR_QUIET)
  if(_dunvo_git_rc EQUAL 0 AND _dunvo_head MATCHES "^[0-9a-f]+$")
    string(LENGTH "${_dunvo_head}" _len)
    if(_len EQUAL 40)
      set(DUNVO_COMMIT_ID "${_dunvo_head}")
    endif()
  endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.hpp.in
  ${CMAKE_BINARY_DIR}/generated/dunvo/build_info.hpp @ONLY)
add_library(dunvo_build_info INTERFACE)
target_include_directories(dunvo_build_info INTERFACE ${CMAKE_BINARY_DIR}/generated)
