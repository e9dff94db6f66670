# Post-processing of protoc's output, run on the files of one schema (FILES,
# blank-separated) right after protoc writes them.
#
# protoc 3.21 writes proto packages that contain C++ keywords as
# `namespace namespace {` and `namespace template {`, which does not compile.
# Rename those namespace segments with a trailing underscore, in declarations
# and in qualified names alike.
#
# protoc names generated headers by their schema path ("a/b.pb.h"), but our
# generated code is included below PREFIX ("pb/a/b.pb.h"): put PREFIX in front
# of every quoted include of a generated header that lacks it. The well-known
# types' headers come with protobuf, are included with <>, and stay as they are.
separate_arguments(files UNIX_COMMAND "${FILES}")
foreach(f IN LISTS files)
  if(NOT EXISTS "${f}")
    continue()
  endif()
  file(READ "${f}" text)
  set(orig "${text}")
  foreach(kw namespace template)
    string(REPLACE "namespace ${kw} {" "namespace ${kw}_ {" text "${text}")
    string(REPLACE "::${kw}::" "::${kw}_::" text "${text}")
  endforeach()
  if(PREFIX)
    string(REGEX MATCHALL "#include \"[^\"\n]+\\.pb\\.h\"" includes "${text}")
    list(REMOVE_DUPLICATES includes)
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "^#include \"(.*)\"$" "\\1" path "${inc}")
      if(path MATCHES "^(${PREFIX}/|google/protobuf/)")
        continue()
      endif()
      string(REPLACE "${inc}" "#include \"${PREFIX}/${path}\"" text "${text}")
    endforeach()
  endif()
  if(NOT text STREQUAL orig)
    file(WRITE "${f}" "${text}")
  endif()
endforeach()
