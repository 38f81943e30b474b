# Renders the man page template into a page: morlix_render_man_page(<template>
# <output> <prefix>) fills in the version and the udev rule's path as an
# install under <prefix> puts it. Used at configure time for the build tree's
# pages and at install time, so that `cmake --install --prefix X` names X.
# Expects PROJECT_VERSION and MORLIX_UDEV_RULES_DIR to be set.
function(morlix_render_man_page template output prefix)
  if(IS_ABSOLUTE "${MORLIX_UDEV_RULES_DIR}")
    set(MORLIX_UDEV_RULES_PATH "${MORLIX_UDEV_RULES_DIR}")
  else()
    set(MORLIX_UDEV_RULES_PATH "${prefix}/${MORLIX_UDEV_RULES_DIR}")
  endif()
  configure_file("${template}" "${output}" @ONLY)
endfunction()
