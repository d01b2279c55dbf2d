# The loader's source in the language LANGUAGE (C, or CXX with only C++
# enabled): loader.c, or the loader.cpp that the case makes of it.
set(loader_source loader.c)
if(LANGUAGE STREQUAL "CXX")
  set(loader_source loader.cpp)
endif()
