# Run by CPack once it has made the Debian packages (CPACK_POST_BUILD_SCRIPTS,
# with CPACK_PACKAGE_FILES): adds the control fields CPack does not write,
# gives the shared library's package a symbols file and, in place of CPack's
# maintainer scripts that run ldconfig, dpkg's ldconfig trigger, then builds
# each package again with dpkg-deb, every file dated SOURCE_DATE_EPOCH, owned
# by root, of mode 755 or 644 and in sorted order, so that one commit gives
# the same bytes in any build folder and under any umask.
#   CPACK_KOVA_DEB_FIELDS_<package>   "Field: value" lines to add
#   CPACK_KOVA_STATIC_PACKAGE         the package whose launcher links glibc statically
#   CPACK_KOVA_SHARED_LIBRARY_PACKAGE the package of the shared library
#   CPACK_KOVA_DEV_PACKAGE            the package to build against it
#   CPACK_KOVA_UPSTREAM_VERSION       the version its symbols first appear in
#   CPACK_KOVA_SOURCE_DATE_EPOCH      the commit's time
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND dpkg-deb --field ${deb} Package OUTPUT_VARIABLE package
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(fields ${CPACK_KOVA_DEB_FIELDS_${package}})
  if(package STREQUAL CPACK_KOVA_STATIC_PACKAGE)
    # The glibc of the static link is libc6-dev's source package.
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" libc6-dev
                    OUTPUT_VARIABLE glibc COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND fields "Built-Using: ${glibc}")
  endif()

  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  # CPack writes the fields in alphabetical order: each new one goes before
  # the first field whose name sorts after its own.
  file(READ ${tree}/DEBIAN/control control)
  foreach(field IN LISTS fields)
    string(REGEX MATCH "^[^:]+" name "${field}")
    string(REGEX MATCHALL "\n[A-Za-z0-9-]+:" names "\n${control}")
    set(at "")
    foreach(other IN LISTS names)
      string(REGEX REPLACE "^\n(.*):$" "\\1" other "${other}")
      if(other STRGREATER name)
        set(at "${other}")
        break()
      endif()
    endforeach()
    if(at STREQUAL "")
      string(APPEND control "${field}\n")
    else()
      string(REPLACE "\n${at}:" "\n${field}\n${at}:" control "\n${control}")
      string(SUBSTRING "${control}" 1 -1 control)
    endif()
  endforeach()
  file(WRITE ${tree}/DEBIAN/control "${control}")

  if(package STREQUAL CPACK_KOVA_SHARED_LIBRARY_PACKAGE)
    # The symbols file lists every symbol the library exports, so that a
    # program's dependency is on the version that brought what it uses.
    file(GLOB library LIST_DIRECTORIES false ${tree}/usr/lib/*/lib*.so.*.*)
    execute_process(COMMAND readelf --dynamic ${library} OUTPUT_VARIABLE dynamic
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "Library soname: \\[([^]]+)\\]" soname "${dynamic}")
    set(soname "${CMAKE_MATCH_1}")
    execute_process(COMMAND nm --dynamic --defined-only --format=just-symbols ${library}
                    OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n$" "" symbols "${symbols}")
    string(REPLACE "\n" ";" symbols "${symbols}")
    list(SORT symbols)
    set(lines "${soname} ${package} #MINVER#\n* Build-Depends-Package: ${CPACK_KOVA_DEV_PACKAGE}\n")
    foreach(symbol IN LISTS symbols)
      string(APPEND lines " ${symbol}@Base ${CPACK_KOVA_UPSTREAM_VERSION}\n")
    endforeach()
    file(WRITE ${tree}/DEBIAN/symbols "${lines}")
    # dpkg runs ldconfig once for every package that activates its trigger.
    file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
    file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
    file(CHMOD ${tree}/DEBIAN/symbols ${tree}/DEBIAN/triggers
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()

  # The modes Debian's policy asks for, whatever the umask CPack and the
  # extraction ran under: directories and executables 755, the rest 644.
  execute_process(COMMAND find ${tree} -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find ${tree} -type f -perm /111 -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find ${tree} -type f ! -perm /111 -exec chmod 0644 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find ${tree} -exec touch --no-dereference
                          --date=@${CPACK_KOVA_SOURCE_DATE_EPOCH} {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CPACK_KOVA_SOURCE_DATE_EPOCH}
                          dpkg-deb --root-owner-group --build ${tree} ${deb}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
