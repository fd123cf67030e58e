# Writes halvora_quic.pc at install time (included from the install code in
# install.cmake). Takes HQ_PC_PREFIX, HQ_PC_LIBDIR, HQ_PC_INCLUDEDIR (relative
# to the prefix or absolute), HQ_PC_VERSION, HQ_PC_TEMPLATE and HQ_PC_OUTPUT;
# sets HQ_PC_LIBDIR_ABSOLUTE.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${HQ_PC_${kind}}")
    set(HQ_PC_${kind}_ABSOLUTE "${HQ_PC_${kind}}")
    set(HQ_PC_${kind}_FIELD "${HQ_PC_${kind}}")
  else()
    set(HQ_PC_${kind}_ABSOLUTE "${HQ_PC_PREFIX}/${HQ_PC_${kind}}")
    set(HQ_PC_${kind}_FIELD "\${prefix}/${HQ_PC_${kind}}")
  endif()
endforeach()
configure_file("${HQ_PC_TEMPLATE}" "${HQ_PC_OUTPUT}" @ONLY)
