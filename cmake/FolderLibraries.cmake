# The host is one library per folder, each linking only the folders below
# it. Every library publishes the project root as its include folder, so the
# link lines alone would not stop a file including another folder's header:
# orvik_check_folder_includes() fails the configure when a file does so
# without its library linking that folder's library.
#
# The tests stand inside the same rule: the test support libraries are the
# folder `support` (tests/ is their include folder), and each test program
# may include only what it links. A program testing one folder links Qt's
# widgets only when that folder's library does.

# Declares `target` (defined in its own folder's CMakeLists.txt) one of the
# host's folder libraries.
function(orvik_library target)
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES ORVIK_FOLDER "${folder}")
  set_property(GLOBAL APPEND PROPERTY ORVIK_LIBRARIES ${target})
endfunction()

# Declares `target` one of the test support libraries of tests/support.
function(orvik_test_library target)
  set_target_properties(${target} PROPERTIES ORVIK_FOLDER support)
  set_property(GLOBAL APPEND PROPERTY ORVIK_LIBRARIES ${target})
endfunction()

# Declares `target` a test program or tool, optionally of the tests of the
# host folder FOLDER.
function(orvik_test_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER" "")
  set_target_properties(${target} PROPERTIES ORVIK_TESTS_OF "${arg_FOLDER}")
  set_property(GLOBAL APPEND PROPERTY ORVIK_TEST_PROGRAMS ${target})
endfunction()

# The folders `target` may include: its own and those of every folder
# library it links, directly or through another; and in `out`_QT the Qt
# libraries they name.
function(_orvik_reachable_folders target out)
  set(folders)
  set(qt)
  set(pending ${target})
  set(visited)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST visited)
      continue()
    endif()
    list(APPEND visited ${current})
    get_target_property(folder ${current} ORVIK_FOLDER)
    list(APPEND folders "${folder}")
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(link MATCHES "^Qt6::")
        list(APPEND qt ${link})
      elseif(TARGET ${link})
        get_target_property(linked_folder ${link} ORVIK_FOLDER)
        if(linked_folder)
          list(APPEND pending ${link})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} ${folders} PARENT_SCOPE)
  set(${out}_QT ${qt} PARENT_SCOPE)
endfunction()

function(orvik_check_folder_includes)
  get_property(libraries GLOBAL PROPERTY ORVIK_LIBRARIES)
  get_property(programs GLOBAL PROPERTY ORVIK_TEST_PROGRAMS)
  set(all_folders)
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} ORVIK_FOLDER)
    list(APPEND all_folders "${folder}")
  endforeach()
  set(faults)
  foreach(program IN LISTS programs)
    get_target_property(tested ${program} ORVIK_TESTS_OF)
    if(NOT tested)
      continue()
    endif()
    set(tested_library)
    foreach(library IN LISTS libraries)
      get_target_property(folder ${library} ORVIK_FOLDER)
      if(folder STREQUAL tested)
        set(tested_library ${library})
      endif()
    endforeach()
    if(NOT tested_library)
      list(APPEND faults "${program} tests ${tested}/, which has no folder library")
      continue()
    endif()
    _orvik_reachable_folders(${program} program_folders)
    _orvik_reachable_folders(${tested_library} tested_folders)
    if("Qt6::Widgets" IN_LIST program_folders_QT AND NOT "Qt6::Widgets" IN_LIST tested_folders_QT)
      list(APPEND faults "${program} links Qt6::Widgets, which ${tested_library} does not link")
    endif()
  endforeach()
  foreach(library IN LISTS libraries programs)
    _orvik_reachable_folders(${library} allowed)
    get_target_property(sources ${library} SOURCES)
    get_target_property(source_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS sources)
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE path)
      if(NOT EXISTS "${path}" OR NOT path MATCHES "^${PROJECT_SOURCE_DIR}/")
        continue()  # generated
      endif()
      file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
      foreach(line IN LISTS includes)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" included "${line}")
        if(included IN_LIST all_folders AND NOT included IN_LIST allowed)
          file(RELATIVE_PATH shown "${PROJECT_SOURCE_DIR}" "${path}")
          list(APPEND faults "${shown} includes ${included}/, which ${library} does not link")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "A folder library or test program includes a folder it does not link:\n  ${text}")
  endif()
endfunction()
