# Run by `cmake --install`: writes the .desktop file for the program installed under the
# install prefix and installs it. Written apart for each install, so that installs from one
# build into several prefixes (at the same time, too) never share the file.
# In: OSTREL_DESKTOP_ENTRY_IN (the template), OSTREL_DESKTOP_ENTRY_STAGING (a folder of the
# build tree) and OSTREL_DESKTOP_ENTRY_DEST (the folder under the prefix).

# The menu and the ostrel: links run the program by this path from any folder: absolute.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(exec "${prefix}/lib/ostrel/ostrel")
# The Exec key's rules: the argument in double quotes, with '"', '`', '$' and '\' escaped by a
# backslash inside them, and '%' doubled (it starts a field code). The key's value is then
# escaped as any string value is: '\' doubled, line breaks and tabs written as escapes.
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(exec "\"${exec}\"")
# GIO looks for the first argument as written, before the field codes are expanded, and
# refuses the file when it finds no such program: a path holding "%" (written "%%") is run
# through env, which it finds and which gets the path with its "%" at launch.
if(prefix MATCHES "%")
  set(exec "/usr/bin/env ${exec}")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\n" "\\n" exec "${exec}")
string(REPLACE "\t" "\\t" exec "${exec}")
string(REPLACE "\r" "\\r" exec "${exec}")
set(OSTREL_INSTALLED_EXEC "${exec}")

string(SHA256 key "$ENV{DESTDIR}|${prefix}")
set(staging "${OSTREL_DESKTOP_ENTRY_STAGING}/${key}")
configure_file("${OSTREL_DESKTOP_ENTRY_IN}" "${staging}/dev.ostrel.Ostrel.desktop" @ONLY)
set(dest "${OSTREL_DESKTOP_ENTRY_DEST}")
if(NOT IS_ABSOLUTE "${dest}")
  set(dest "${prefix}/${dest}")
endif()
file(INSTALL DESTINATION "${dest}" TYPE FILE FILES "${staging}/dev.ostrel.Ostrel.desktop")
file(REMOVE_RECURSE "${staging}")
