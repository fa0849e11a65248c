# Writes build_info.h (the commit and the build date that `node-client -version` prints),
# package_version.cmake (the package version, 1.0.0+git<count>.<hash>, and for a tree with changes not
# committed 1.0.0+git<count>.<hash>.modified<UTC time>, which sorts after the clean commit's and after
# every earlier build of the changed tree, so that apt installs it) and the package's changelog, run in
# script mode before each build and by CPack:
#   cmake -DSOURCE_DIR=... -DOUT_DIR=... -DBASE_VERSION=1.0.0 -P build_info.cmake
# A file is rewritten only when its content changes, so an unchanged commit rebuilds nothing. Without
# git (a source tarball) the commit is "unknown" and the count 0. SOURCE_DATE_EPOCH, when set, gives
# the date, so that a rebuild of the same commit is byte for byte the same.

find_program(GIT git)
set(commit "unknown")
set(count "0")
set(dirty "")
if(GIT)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-parse --short=10 HEAD
                  OUTPUT_VARIABLE _hash OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc ERROR_QUIET)
  if(_rc EQUAL 0 AND _hash)
    set(commit "${_hash}")
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" rev-list --count HEAD
                    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE _changes ERROR_QUIET)
    if(_changes)
      set(dirty "-modified")
    endif()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)  # honours SOURCE_DATE_EPOCH by itself
set(version "${BASE_VERSION}+git${count}.${commit}")
set(built_from "commit ${commit}")
if(dirty)
  string(TIMESTAMP _built "%Y%m%d%H%M%S" UTC)
  set(version "${version}.modified${_built}")
  set(built_from "commit ${commit} with changes not committed")
endif()
# The changelog's date: the commit's, so that the package of one commit is always the same.
string(TIMESTAMP stamp "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(GIT AND NOT commit STREQUAL "unknown")
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" log -1 --format=%cD HEAD
                  OUTPUT_VARIABLE _stamp OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_stamp)
    set(stamp "${_stamp}")
  endif()
endif()

function(write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()

write_if_changed("${OUT_DIR}/build_info.h"
"// Written by packaging/build_info.cmake at build time.
#pragma once
#include <string_view>
inline constexpr std::string_view kBuildCommit = \"${commit}${dirty}\";
inline constexpr std::string_view kBuildDate = \"${date}\";
")
write_if_changed("${OUT_DIR}/changelog"
"node-client (${version}) unstable; urgency=medium

  * Build of ${built_from}.

 -- node-client maintainers <maintainers@node-client.invalid>  ${stamp}
")
write_if_changed("${OUT_DIR}/package_version.cmake"
"set(CPACK_PACKAGE_VERSION \"${version}\")
")
