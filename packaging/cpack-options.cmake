# Read by cpack before it packages anything (CPACK_PROJECT_CONFIG_FILE).
# The Debian packages are made from a tree configured with the prefix /usr,
# as packaging/build-debs configures one: elsewhere the library would not be
# in the multiarch directory, nor the paths of the packages Debian's.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_KOVA_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the Debian packages need a build configured with -DCMAKE_INSTALL_PREFIX=/usr, "
                      "not ${CPACK_KOVA_INSTALL_PREFIX}: packaging/build-debs configures, builds and packages one")
endif()
