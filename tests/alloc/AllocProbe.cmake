# morlix_use_alloc_probe(target): counts the heap allocations of `target`'s
# Morlix library code apart from its D2XX backend (tests/alloc/alloc_probe.h).
# The probe wraps the D2XX calls at link time, which needs a GNU-compatible
# linker (ld.bfd, gold, lld).
set(MORLIX_ALLOC_PROBE_DIR ${CMAKE_CURRENT_LIST_DIR})
function(morlix_use_alloc_probe target)
  target_sources(${target} PRIVATE ${MORLIX_ALLOC_PROBE_DIR}/alloc_probe.cpp)
  set(wraps "")
  foreach(fn FT_ListDevices FT_Open FT_Close FT_SetTimeouts FT_SetLatencyTimer FT_Write FT_Read
             FT_ResetPort FT_Purge PlatformSleepMs)
    list(APPEND wraps "LINKER:--wrap=${fn}")
  endforeach()
  target_link_options(${target} PRIVATE ${wraps})
endfunction()
