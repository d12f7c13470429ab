# Fails when a folder includes a header of a folder it may not use: each
# subsystem builds only on the ones below it.
#   cmake -DSOURCE_DIR=<checkout> -P check-includes.cmake

# Folder: the folders its sources may include from (besides its own).
set(uses_settings "")
set(uses_keylink "")
set(uses_keyops keylink)
set(uses_keyform keyops keylink)
set(uses_sync keyops keylink settings)
set(uses_vocabulary keyops keylink settings)
set(uses_server keyform keyops keylink settings)
set(uses_plan server sync vocabulary keyops keylink settings)
set(uses_station plan keyform server sync vocabulary keyops keylink settings)
set(uses_app station plan keyform server sync vocabulary keyops keylink settings)
set(uses_cli plan server sync vocabulary keyops keylink settings simulator)
set(uses_simulator keylink)
set(folders settings keylink keyops keyform sync vocabulary server plan station app cli simulator)

# Which folder owns each header name. The demo under simulator/ is the whole
# tool over a simulated key and may use anything, so it is left out.
foreach(folder IN LISTS folders)
  file(GLOB headers RELATIVE ${SOURCE_DIR}/${folder} ${SOURCE_DIR}/${folder}/*.h)
  foreach(header IN LISTS headers)
    set(owner_${header} ${folder})
  endforeach()
endforeach()

set(problems "")
foreach(folder IN LISTS folders)
  file(GLOB sources ${SOURCE_DIR}/${folder}/*.h ${SOURCE_DIR}/${folder}/*.cpp)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      get_filename_component(name ${included} NAME)
      if(NOT DEFINED owner_${name})
        continue() # generated (ui_*.h, *.moc) or outside the tool
      endif()
      set(owner ${owner_${name}})
      if(owner STREQUAL folder)
        continue()
      endif()
      list(FIND uses_${folder} ${owner} allowed)
      if(allowed EQUAL -1)
        file(RELATIVE_PATH where ${SOURCE_DIR} ${source})
        list(APPEND problems "${where} includes ${name} from ${owner}/")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "Includes that reach a folder above or beside:\n  ${text}")
endif()
message(STATUS "Every include stays within the folders below it")
