# Files of the system's own tree rather than of the prefix: the site file and logrotate's file
# under etc/, the service unit under lib/systemd/system. They go under the root the prefix
# belongs to: the prefix itself (/usr/local/etc/powermon, a scratch prefix's etc/), or, for a
# prefix that ends in /usr, the tree above it (/usr: /etc/powermon and /lib/systemd/system, as
# a Debian package has them; cpack's staging prefix .../usr: its etc/ beside that usr). The
# installed powermon looks for its site file by the same rule (app/options.cpp). It is decided
# at install time, when the prefix is known: cpack installs with a prefix of its own.
#
# powermon_install_at_root(FILE DIR [RENAME NAME] [KEEP] [CONFIGURE])
#   DIR        relative to that root (etc/powermon), or absolute
#   KEEP       a file already there is left as it is (the operator's edited site file)
#   CONFIGURE  FILE is a template: @POWERMON_INSTALLED_BINDIR@, @POWERMON_INSTALLED_DATADIR@ and
#              @POWERMON_INSTALLED_SITE@ are filled in with the installed paths. It is written
#              straight to its place, so installs to two prefixes at once do not share a file.
function(powermon_install_at_root file dir)
  cmake_parse_arguments(A "KEEP;CONFIGURE" "RENAME" "" ${ARGN})
  if(NOT A_RENAME)
    get_filename_component(A_RENAME ${file} NAME)
  endif()
  install(CODE "
    set(_pm_file \"${file}\")
    set(_pm_dir \"${dir}\")
    set(_pm_name \"${A_RENAME}\")
    set(_pm_keep ${A_KEEP})
    set(_pm_configure ${A_CONFIGURE})
    set(_pm_bindir \"${CMAKE_INSTALL_BINDIR}\")
    set(_pm_datadir \"${CMAKE_INSTALL_DATADIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/install_root_step.cmake\")")
endfunction()
