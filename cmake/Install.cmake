# Where `cmake --install` and the package put things: the standard layout of
# GNUInstallDirs under CMAKE_INSTALL_PREFIX. Each folder installs its own files.
include(GNUInstallDirs)

# The driver library is the utility's own: no other program is built against
# it (no header or link-time name is installed), so it goes into a private
# folder of the package, as Debian's rules have it for a private library,
# rather than into the loader's folders and a package of its own. The
# installed programs find it there by a path relative to themselves
# ($ORIGIN/../lib/<multiarch>/quillferflash for prefix /usr), so a tree
# installed anywhere works without LD_LIBRARY_PATH. Programs run from the
# build folder keep their build path, which the install replaces.
set(QF_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/quillferflash")
file(RELATIVE_PATH qf_bin_to_lib "${CMAKE_INSTALL_FULL_BINDIR}" "${CMAKE_INSTALL_PREFIX}/${QF_INSTALL_PRIVATE_LIBDIR}")
set(CMAKE_INSTALL_RPATH "$ORIGIN/${qf_bin_to_lib}")

# The package's own documentation folder, named after the package as Debian
# expects, whatever the project is called.
set(QF_INSTALL_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/quillferflash")

# Where the machine keeps the cards' state, and the group that may use it:
# journals of saves (kept across reboots) and the cards' lock files (cleared
# at boot), owned by root and the group, mode 2770 and 3770 (the locks'
# folder sticky, so that only a lock file's owner removes it). The card code
# (card/state_folders.cpp), the tmpfiles.d entry and the package's scripts
# all take them from here.
set(QF_MACHINE_STATE_DIR /var/lib/quillferflash)
set(QF_MACHINE_LOCK_DIR /run/quillferflash)
set(QF_MACHINE_GROUP quillfer)
# The history in the state folder, and its folder of images kept from before
# each save: named here so that the package's purge removes what the card code
# makes.
set(QF_HISTORY_FILE history.sqlite)
set(QF_HISTORY_IMAGES previous-images)
# The package's tmpfiles.d entry, where the package (built with the prefix
# /usr) installs it. The machine's folders are in force while it is there, not
# while the folders are: a purge may keep the state folder for the journals of
# saves that never finished, and a build run from its tree afterwards must not
# take that folder for an installed package.
set(QF_MACHINE_MARKER /usr/lib/tmpfiles.d/quillferflash.conf)

# systemd-tmpfiles makes both folders, at install (the package's postinst)
# and, for the one in /run, at every boot. It reads lib/tmpfiles.d under /usr
# and /usr/local alike.
configure_file(${CMAKE_CURRENT_LIST_DIR}/../packaging/tmpfiles.conf.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillferflash.conf @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillferflash.conf DESTINATION lib/tmpfiles.d)

# Installs a manual page compressed, as man reads it and as Debian wants it:
#   qf_install_man_page(quillferflash.1)   (section from the file name)
function(qf_install_man_page page)
  get_filename_component(name "${page}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
    COMMAND gzip -9 -n -c "${CMAKE_CURRENT_SOURCE_DIR}/${page}" > "${compressed}"
    DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${page}"
    COMMENT "Compressing the manual page ${name}")
  add_custom_target("man_${name}" ALL DEPENDS "${compressed}")
  install(FILES "${compressed}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endfunction()

# The README and the notes in docs/ that it links to, laid out as in the
# source tree, so that its links (docs/window.png, docs/*.md) hold in the
# installed copy too.
install(FILES README.md DESTINATION "${QF_INSTALL_DOCDIR}")
install(FILES docs/window.png docs/interrupted-saves.md docs/benchmarks.md docs/developers.md
        DESTINATION "${QF_INSTALL_DOCDIR}/docs")
