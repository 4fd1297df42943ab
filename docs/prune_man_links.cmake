# Keeps in man3 only the pages named after the interface's own identifiers
# (qor_*, _zav_*, the S*_ enumeration constants and the header's page):
# Doxygen also links every record member (sd_name, sp_values, ...), names
# too short to claim in section 3.
# -D MAN3_DIR=<dir>
file(GLOB pages RELATIVE ${MAN3_DIR} ${MAN3_DIR}/*.3)
foreach(page IN LISTS pages)
  if(NOT page MATCHES "^(qor_|_zav_|S[A-Z]+_[A-Z0-9_]+\\.3$)")
    file(REMOVE ${MAN3_DIR}/${page})
  endif()
endforeach()
