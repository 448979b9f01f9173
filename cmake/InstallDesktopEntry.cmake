# Run by `cmake --install` (component "desktop"): the links to the commands,
# and the launcher entry whose Exec line starts this installation wherever the
# prefix is, also when its bin folder is not on the PATH.
# Needs KESTROVE_DESKTOP_TEMPLATE and KESTROVE_BUNDLE.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${root}/bin" "${root}/share/applications")
foreach(tool kestrove kestrove-linkd)
  file(CREATE_LINK "../${KESTROVE_BUNDLE}/bin/${tool}" "${root}/bin/${tool}" SYMBOLIC)
  message(STATUS "Installing: ${root}/bin/${tool}")
endforeach()

# A desktop entry's Exec value: inside double quotes, \ " ` $ take a
# backslash; then, as in every string value, each backslash is doubled;
# a literal % is written %%.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/kestrove")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")

file(STRINGS "${KESTROVE_DESKTOP_TEMPLATE}" lines)
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Exec=kestrove ")
    string(REPLACE "Exec=kestrove " "Exec=\"${exec}\" " line "${line}")
  endif()
  string(APPEND text "${line}\n")
endforeach()
file(WRITE "${root}/share/applications/kestrove.desktop" "${text}")
message(STATUS "Installing: ${root}/share/applications/kestrove.desktop")
