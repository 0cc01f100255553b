# The README's host example is consumer/host.cpp, word for word: the install
# test builds and runs that file, so the README cannot drift from working code.
#
# cmake -DSOURCE_DIR=... -P readme_test.cmake
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${CMAKE_CURRENT_LIST_DIR}/consumer/host.cpp host)
string(FIND "${readme}" "```cpp\n${host}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no ```cpp block equal to tests/install/consumer/host.cpp")
endif()
file(READ ${CMAKE_CURRENT_LIST_DIR}/consumer/layer_echo.cpp layer_echo)
string(FIND "${readme}" "```cpp\n${layer_echo}```\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md has no ```cpp block equal to tests/install/consumer/layer_echo.cpp")
endif()
