# What a build costs on a small machine: CI builds from a fresh clone on two cores,
# where the compile is most of the run and the big links come last, one at a time.
include(CheckLinkerFlag)

# lld links the test programs several times faster than GNU ld. The sanitizer
# build keeps GNU ld: the fuzz targets' symbol wrapping was set up against it.
option(FW_LLD "link with lld when the toolchain has it" ON)
if(FW_LLD AND NOT FW_SANITIZE)
  check_linker_flag(CXX -fuse-ld=lld FW_HAVE_LLD)
  if(FW_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Line tables only: crash backtraces still name file and line, and each object
# compiles about a fifth faster. The same in every build, so ccache shares objects.
option(FW_LINE_TABLES_ONLY "keep only line tables as debug information" ON)
if(FW_LINE_TABLES_ONLY)
  add_compile_options(-g1)
endif()
