# SPDX-License-Identifier: MIT
#
# Included by cmake/package.cmake on each package's staging folder, before
# the package is made: strips the programs as Debian's dh_strip does (no
# .comment or .note sections), and for a .deb lays out the documentation as
# Debian policy asks: the manual pages and the changelog gzipped with gzip
# -9n, and the licence as a machine-readable copyright file.
#
# In: generator (DEB, TGZ or ZIP), prefix (the folder installed into: usr/
# in a .deb, the archive's folder otherwise), PACKAGE_STRIP, PACKAGE_CONTACT
# and PACKAGE_FORTIFIED (package-config.cmake).

# The programs: bin/ on Linux, NAME.exe at the top of the Windows folder.
file(GLOB programs "${prefix}/bin/*" "${prefix}/*.exe")
foreach(program IN LISTS programs)
  execute_process(COMMAND "${PACKAGE_STRIP}" --remove-section=.comment
                          --remove-section=.note --strip-unneeded "${program}"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Unable to strip ${program}")
  endif()
endforeach()

if(NOT generator STREQUAL "DEB")
  return()
endif()

function(gzip file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Unable to gzip ${file}")
  endif()
endfunction()

# The day of the week of a date (Zeller's congruence), as in RFC 5322 dates.
function(day_of_week year month day out)
  if(month LESS 3)
    math(EXPR month "${month} + 12")
    math(EXPR year "${year} - 1")
  endif()
  math(EXPR h "(${day} + (13 * (${month} + 1)) / 5 + ${year} + ${year} / 4 - ${year} / 100 + ${year} / 400) % 7")
  set(names Sat Sun Mon Tue Wed Thu Fri)
  list(GET names ${h} name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# CHANGELOG.md as a Debian changelog: one entry per "## VERSION (YYYY-MM-DD)"
# section, "### Heading" as "[ Heading ]", "- item" as "* item".
function(debian_changelog markdown out)
  file(READ "${markdown}" text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(months "Jan;Feb;Mar;Apr;May;Jun;Jul;Aug;Sep;Oct;Nov;Dec")
  set(result "")
  set(trailer "")
  set(last_date "")
  set(same_day 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)")
      set(version ${CMAKE_MATCH_1})
      set(year ${CMAKE_MATCH_2})
      math(EXPR month "1${CMAKE_MATCH_3} - 100")
      math(EXPR day "1${CMAKE_MATCH_4} - 100")
      day_of_week(${year} ${month} ${day} weekday)
      math(EXPR month_index "${month} - 1")
      list(GET months ${month_index} month_name)
      # Each entry at noon, but for a day of several releases: each older
      # one a minute before the one above it, so that every entry is later
      # than the one it follows.
      set(date "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4}")
      if(date STREQUAL last_date)
        math(EXPR same_day "${same_day} + 1")
        math(EXPR minute "60 - ${same_day}")
        if(minute LESS 10)
          set(minute "0${minute}")
        endif()
        set(clock "11:${minute}:00")
      else()
        set(same_day 0)
        set(clock "12:00:00")
      endif()
      set(last_date "${date}")
      string(APPEND result "${trailer}bitpulse (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${PACKAGE_CONTACT}  ${weekday}, ${CMAKE_MATCH_4} ${month_name} ${year} ${clock} +0000\n\n")
    elseif(NOT trailer STREQUAL "")
      if(line MATCHES "^### (.*)")
        string(APPEND result "  [ ${CMAKE_MATCH_1} ]\n")
      elseif(line MATCHES "^- (.*)")
        string(APPEND result "  * ${CMAKE_MATCH_1}\n")
      elseif(line MATCHES "^  (.*)")
        string(APPEND result "    ${CMAKE_MATCH_1}\n")
      endif()
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
  file(WRITE "${out}" "${result}${trailer}")
endfunction()

# lintian finds a program built with fortified functions by the checked
# variants it calls (__fread_chk and the like). A program in which the
# compiler proved every such call safe, or found no buffer of known size to
# check against, calls none, and lintian takes it for one built without:
# for such a program of a fortified build, and only for it, that finding is
# overridden.
if(PACKAGE_FORTIFIED)
  set(overrides "")
  foreach(program IN LISTS programs)
    file(STRINGS "${program}" checked REGEX "^__[a-z0-9_]+_chk$")
    if(NOT checked)
      file(RELATIVE_PATH path "${prefix}/.." "${program}")
      string(APPEND overrides "# Built with _FORTIFY_SOURCE: no call is left for a check at run time.\n"
                              "hardening-no-fortify-functions [${path}]\n")
    endif()
  endforeach()
  if(NOT overrides STREQUAL "")
    file(WRITE "${prefix}/share/lintian/overrides/bitpulse" "${overrides}")
  endif()
endif()

file(GLOB pages "${prefix}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  gzip("${page}")
endforeach()

set(doc "${prefix}/share/doc/bitpulse")
if(EXISTS "${doc}/LICENSE")
  debian_changelog("${doc}/CHANGELOG.md" "${doc}/changelog")
  file(REMOVE "${doc}/CHANGELOG.md")
  gzip("${doc}/changelog")
  file(READ "${doc}/LICENSE" licence)
  file(REMOVE "${doc}/LICENSE")
  # The licence text, each line indented and blank lines as " .".
  string(REGEX REPLACE "\n$" "" licence "${licence}")
  string(REGEX REPLACE "^MIT License\n\n" "" licence "${licence}")
  string(REGEX MATCH "Copyright \\(c\\) [^\n]*" notice "${licence}")
  string(REGEX REPLACE "^Copyright[^\n]*\n\n" "" licence "${licence}")
  string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REGEX REPLACE "\n" "\n " licence "${licence}")
  string(REPLACE "Copyright (c) " "" notice "${notice}")
  file(WRITE "${doc}/copyright"
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: bitpulse\n"
       "\n"
       "Files: *\n"
       "Copyright: ${notice}\n"
       "License: Expat\n"
       "\n"
       "License: Expat\n"
       " ${licence}\n")
endif()
