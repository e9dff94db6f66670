# protoc 3.21 writes proto packages that contain C++ keywords as
# `namespace namespace {` and `namespace template {`, which does not compile.
# Rename those namespace segments with a trailing underscore, in declarations
# and in qualified names alike.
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
  if(NOT text STREQUAL orig)
    file(WRITE "${f}" "${text}")
  endif()
endforeach()
