# SPDX-License-Identifier: MIT
#
# Packs what a build installs, the same bytes from the same sources:
#
#   cmake -DBUILD=DIR [-DOUT=DIR] [-DGENERATORS=DEB;TGZ;ZIP] -P cmake/package.cmake
#
# (or `cmake --build DIR --target packages`). DEB is a Debian package made
# with dpkg-deb, its dependencies found by dpkg-shlibdeps in every program;
# TGZ and ZIP are archives of one folder, NAME-VERSION-SYSTEM. The packages
# go to OUT, by default DIR/packages.
#
# Every time stamp in them is SOURCE_DATE_EPOCH, by default the time of the
# last commit (or now, outside a git checkout); files go in sorted by name,
# owned by root (0), with modes 0755 and 0644 only; gzip writes no name or
# time. Two builds of the same commit with the same compilers thus give the
# same packages, byte for byte.
cmake_minimum_required(VERSION 3.20)
if(NOT BUILD)
  message(FATAL_ERROR "usage: cmake -DBUILD=DIR [-DOUT=DIR] [-DGENERATORS=...] -P package.cmake")
endif()
get_filename_component(BUILD "${BUILD}" ABSOLUTE)
include("${BUILD}/package-config.cmake")
if(NOT OUT)
  set(OUT "${BUILD}/packages")
endif()
get_filename_component(OUT "${OUT}" ABSOLUTE)
if(NOT GENERATORS)
  set(GENERATORS ${PACKAGE_GENERATORS})
endif()

# run(COMMAND...): runs a command (execute_process arguments, its
# OUTPUT_VARIABLE set here), or stops.
macro(run)
  execute_process(${ARGN} RESULT_VARIABLE run_failed ERROR_VARIABLE run_errors)
  if(run_failed)
    string(REPLACE ";" " " run_command "${ARGN}")
    message(FATAL_ERROR "${run_command}: ${run_failed}\n${run_errors}")
  endif()
endmacro()

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C "${PACKAGE_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
    message(STATUS "SOURCE_DATE_EPOCH is not set, and the sources are not a git checkout: "
                   "the packages carry the time of now")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
endif()
# Every tool below that writes a time writes this one, in UTC.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(ENV{TZ} UTC0)
set(ENV{LC_ALL} C)

# normalize(DIR): the same modes and times on every file of DIR, whatever
# the umask and the clock of the build.
function(normalize dir)
  run(COMMAND chmod -R u+rwX,go+rX,go-w "${dir}")
  run(COMMAND find "${dir}" -exec touch -h -d @${epoch} {} +)
endfunction()

file(MAKE_DIRECTORY "${OUT}")
foreach(generator IN LISTS GENERATORS)
  set(stage "${BUILD}/package-stage/${generator}")
  file(REMOVE_RECURSE "${stage}")
  if(generator STREQUAL "DEB")
    set(root "${stage}/root")
    set(prefix "${root}/usr")
  elseif(generator MATCHES "^(TGZ|ZIP)$")
    set(top "${PACKAGE_NAME}-${PACKAGE_VERSION}-${PACKAGE_SYSTEM}")
    set(root "${stage}/${top}")
    set(prefix "${root}")
  else()
    message(FATAL_ERROR "unknown generator ${generator}: DEB, TGZ or ZIP")
  endif()
  run(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}" OUTPUT_QUIET)
  # Stripped, and for a .deb laid out as Debian wants.
  include("${CMAKE_CURRENT_LIST_DIR}/package-files.cmake")

  if(generator STREQUAL "DEB")
    set(architecture "${PACKAGE_DEBIAN_ARCHITECTURE}")
    if(architecture STREQUAL "")
      run(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
          OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
    # The shared libraries that the programs need, as dpkg-shlibdeps finds
    # them in all of them together; it wants a debian/control beside. They
    # are the package's architecture's own (for a cross build, Debian's
    # multiarch packages, such as libstdc++6:arm64), never a cross
    # compiler's copies, which no system of that architecture has.
    file(GLOB programs "${prefix}/bin/*")
    file(WRITE "${stage}/debian/control" "")
    file(MAKE_DIRECTORY "${root}/DEBIAN")
    set(ENV{DEB_HOST_ARCH} "${architecture}")
    run(COMMAND dpkg-shlibdeps --ignore-missing-info -O ${programs}
        WORKING_DIRECTORY "${stage}" OUTPUT_VARIABLE substvars OUTPUT_STRIP_TRAILING_WHITESPACE)
    string(REGEX MATCH "shlibs:Depends=([^\n]*)" depends "${substvars}")
    set(depends "${CMAKE_MATCH_1}")

    # The md5sums of every file, and the installed size in KiB as dpkg
    # counts it: each file rounded up to a KiB, and one for each folder.
    file(GLOB_RECURSE files LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
    list(FILTER files EXCLUDE REGEX "^DEBIAN(/|$)")
    list(SORT files)
    set(md5sums "")
    set(size 0)
    foreach(file IN LISTS files)
      if(IS_DIRECTORY "${root}/${file}")
        math(EXPR size "${size} + 1")
      else()
        file(MD5 "${root}/${file}" md5)
        string(APPEND md5sums "${md5}  ${file}\n")
        file(SIZE "${root}/${file}" bytes)
        math(EXPR size "${size} + (${bytes} + 1023) / 1024")
      endif()
    endforeach()
    file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

    # Indented a space, with " ." for the blank line between paragraphs.
    string(REPLACE "\n\n" "\n.\n" description "${PACKAGE_DESCRIPTION}")
    string(REPLACE "\n" "\n " description "${description}")
    set(control "Package: ${PACKAGE_NAME}\n"
                "Version: ${PACKAGE_VERSION}\n"
                "Architecture: ${architecture}\n"
                "Maintainer: ${PACKAGE_CONTACT}\n"
                "Installed-Size: ${size}\n")
    if(NOT depends STREQUAL "")
      list(APPEND control "Depends: ${depends}\n")
    endif()
    list(APPEND control "Section: ${PACKAGE_SECTION}\n"
                        "Priority: optional\n"
                        "Description: ${PACKAGE_SUMMARY}\n"
                        " ${description}\n")
    string(REPLACE ";" "" control "${control}")
    file(WRITE "${root}/DEBIAN/control" "${control}")
    normalize("${root}")
    set(package "${OUT}/${PACKAGE_NAME}_${PACKAGE_VERSION}_${architecture}.deb")
    # dpkg-deb sorts the files, and takes its times from SOURCE_DATE_EPOCH.
    run(COMMAND dpkg-deb --root-owner-group -Zxz --build "${root}" "${package}" OUTPUT_QUIET)
  elseif(generator STREQUAL "TGZ")
    normalize("${root}")
    set(package "${OUT}/${top}.tar.gz")
    run(COMMAND tar --create --format=gnu --sort=name --mtime=@${epoch} --owner=0 --group=0
                --numeric-owner -C "${stage}" "${top}"
        COMMAND gzip -9n
        OUTPUT_FILE "${package}")
  elseif(generator STREQUAL "ZIP")
    normalize("${root}")
    set(package "${OUT}/${top}.zip")
    file(REMOVE "${package}")
    # Sorted names, no folder entries, no Unix owners or extra times (-X);
    # the DOS times are the epoch's in UTC.
    file(GLOB_RECURSE files RELATIVE "${stage}" "${root}/*")
    list(SORT files)
    string(REPLACE ";" "\n" list "${files}")
    file(WRITE "${stage}/files" "${list}\n")
    run(COMMAND zip -X -D -q -9 -@ "${package}" INPUT_FILE "${stage}/files"
        WORKING_DIRECTORY "${stage}")
  endif()
  message(STATUS "Packed ${package}")
endforeach()
