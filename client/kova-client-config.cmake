# find_package(kova-client): kova::client, the static C++ library with its C
# interface, and kova::kova, the shared C interface, where libkova.so.0 is
# installed beside this package (it may come in a package of its own).
include(${CMAKE_CURRENT_LIST_DIR}/kova-client-targets.cmake)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../../libkova.so.0)
  include(${CMAKE_CURRENT_LIST_DIR}/kova-shared-targets.cmake)
endif()
