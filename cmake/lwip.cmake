# lwIP, built here with options of our own (third_party/lwip/include/lwipopts.h)
# from Debian's source package of it. The source is fetched once per build
# folder with `apt-get source`, which needs a deb-src index (`make deps` adds
# one); LW_LWIP_SOURCE_DIR points at an unpacked tree instead.
#
# Defines the static library lw_lwip. Its headers are PRIVATE to whoever links
# it: the one adapter file that includes them gets them through
# lw_lwip_headers().
set(LW_LWIP_SOURCE_DIR "" CACHE PATH "An unpacked lwIP source tree (empty: fetch Debian's source package)")
set(LW_LWIP_PACKAGE "lwip" CACHE STRING "The Debian source package (optionally =version) that apt-get source fetches")

if(LW_LWIP_SOURCE_DIR)
  set(_lwip_dir ${LW_LWIP_SOURCE_DIR})
else()
  set(_lwip_fetch ${PROJECT_BINARY_DIR}/_deps/lwip)
  file(GLOB _lwip_found LIST_DIRECTORIES true ${_lwip_fetch}/lwip-*)
  list(FILTER _lwip_found EXCLUDE REGEX "\\.(dsc|xz|gz|tmp)$")
  if(NOT _lwip_found)
    find_program(LW_APT_GET apt-get)
    if(NOT LW_APT_GET)
      message(FATAL_ERROR "lwip: apt-get is needed to fetch lwIP's source package (or set LW_LWIP_SOURCE_DIR)")
    endif()
    message(STATUS "lwip: fetching the source package ${LW_LWIP_PACKAGE} with apt-get source")
    # Unpacked next to its final place, then moved, so an interrupted fetch
    # never leaves a half tree that a later configure would take as complete.
    file(REMOVE_RECURSE ${_lwip_fetch}.tmp)
    file(MAKE_DIRECTORY ${_lwip_fetch}.tmp)
    execute_process(
      COMMAND ${LW_APT_GET} source -qq --only-source ${LW_LWIP_PACKAGE}
      WORKING_DIRECTORY ${_lwip_fetch}.tmp
      RESULT_VARIABLE _lwip_rc OUTPUT_VARIABLE _lwip_out ERROR_VARIABLE _lwip_err)
    file(GLOB _lwip_tmp LIST_DIRECTORIES true ${_lwip_fetch}.tmp/lwip-*)
    list(FILTER _lwip_tmp EXCLUDE REGEX "\\.(dsc|xz|gz)$")
    if(NOT _lwip_rc EQUAL 0 OR NOT _lwip_tmp)
      message(FATAL_ERROR "lwip: `apt-get source ${LW_LWIP_PACKAGE}` failed (${_lwip_rc}): ${_lwip_err}\n"
                          "Run `make deps` (it adds the deb-src index this needs), or set LW_LWIP_SOURCE_DIR.")
    endif()
    get_filename_component(_lwip_name ${_lwip_tmp} NAME)
    file(REMOVE_RECURSE ${_lwip_fetch})
    file(RENAME ${_lwip_fetch}.tmp ${_lwip_fetch})
    set(_lwip_found ${_lwip_fetch}/${_lwip_name})
  endif()
  list(GET _lwip_found 0 _lwip_dir)
endif()
if(NOT EXISTS ${_lwip_dir}/src/Filelists.cmake OR NOT EXISTS ${_lwip_dir}/port/sys_arch.c)
  message(FATAL_ERROR "lwip: ${_lwip_dir} is not an unpacked lwIP source package (no src/Filelists.cmake or port/sys_arch.c)")
endif()
message(STATUS "lwip: building from ${_lwip_dir}")

set(LWIP_DIR ${_lwip_dir})
include(${LWIP_DIR}/src/Filelists.cmake)
set(_lwip_opts ${PROJECT_SOURCE_DIR}/third_party/lwip/include)
# Our options come first: the port's folder carries a lwipopts.h of its own.
set(LW_LWIP_INCLUDE_DIRS ${_lwip_opts} ${LWIP_DIR}/src/include ${LWIP_DIR}/port/include)

add_library(lw_lwip STATIC
  ${lwipcore_SRCS} ${lwipcore4_SRCS} ${lwipcore6_SRCS}
  ${LWIP_DIR}/src/api/err.c ${LWIP_DIR}/src/api/tcpip.c
  ${LWIP_DIR}/port/sys_arch.c)
target_include_directories(lw_lwip PRIVATE ${LW_LWIP_INCLUDE_DIRS})
# Third-party C: its warnings are not ours to keep at zero.
target_compile_options(lw_lwip PRIVATE -w)
set_target_properties(lw_lwip PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(lw_lwip PUBLIC Threads::Threads)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_lwip_opts}/lwipopts.h)

function(lw_lwip_headers target)
  target_include_directories(${target} SYSTEM PRIVATE ${LW_LWIP_INCLUDE_DIRS})
endfunction()
