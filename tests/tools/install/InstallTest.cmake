# Installs the build into a fresh prefix, then builds and runs a small C
# consumer against the installed files both ways a user's build finds them:
# CMake's find_package and pkg-config.
#   -DTQ_BUILD_DIR=build tree  -DTQ_WORK_DIR=scratch folder (emptied first)
#   -DTQ_CONSUMER_DIR=consumer sources  -DTQ_GENERATOR=...  -DTQ_C_COMPILER=...
#   -DTQ_TOOLCHAIN=toolchain file or ""  -DTQ_EMULATOR=runner or ""  -DTQ_WINDOWS=ON|OFF

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${TQ_WORK_DIR})
file(MAKE_DIRECTORY ${TQ_WORK_DIR})
set(prefix ${TQ_WORK_DIR}/prefix)

# The library writes a trace line on first use: it goes to a store here, not
# to the machine's log.
file(MAKE_DIRECTORY ${TQ_WORK_DIR}/preferences)
set(ENV{ULVAKIT_PREFERENCES_DIR} ${TQ_WORK_DIR}/preferences)
set(ENV{KESTRUM_STORE} ${TQ_WORK_DIR}/store.jsonl)

run("cmake --install" ${CMAKE_COMMAND} --install ${TQ_BUILD_DIR} --prefix ${prefix})

# ------------------------------------------------------------ the installed files
if(TQ_WINDOWS)
  set(exe ".exe")
  set(expected bin/TQUtilities.dll bin/Ulvakit.dll bin/Kestrum.dll
               lib/TQUtilities.dll.a lib/Ulvakit.dll.a lib/Kestrum.dll.a)
else()
  set(exe "")
  # The helper libraries are private to the library, in a folder of their own.
  set(expected lib/libTQUtilities.so lib/libTQUtilities.so.1
               lib/tqutilities/libUlvakit.so.1 lib/tqutilities/libKestrum.so.1 lib/tqutilities/libNamedMutex.so.1
               share/man/man1/tqlock.1.gz share/man/man1/ulvakit-defaults.1.gz share/man/man1/tqlog.1.gz
               share/bash-completion/completions/tqlog
               share/man/man3/TQLocalDatabaseRetain.3.gz share/man/man3/TQLocalDatabaseRelease.3.gz
               share/bash-completion/completions/tqlock share/bash-completion/completions/ulvakit-defaults)
  foreach(unexpected lib/libUlvakit.so lib/libKestrum.so lib/libNamedMutex.so lib/tqutilities/libUlvakit.so)
    if(EXISTS ${prefix}/${unexpected})
      message(FATAL_ERROR "the installation has ${unexpected}, a name another package could have")
    endif()
  endforeach()
endif()
list(APPEND expected include/TQUtilities/TQUtilities.h include/TQUtilities/TQUtilities.hpp
                     share/doc/TQUtilities/LICENSE bin/tqlock${exe} bin/ulvakit-defaults${exe} bin/tqlog${exe}
                     lib/cmake/TQUtilities/TQUtilitiesConfig.cmake
                     lib/cmake/TQUtilities/TQUtilitiesConfigVersion.cmake
                     lib/pkgconfig/tqutilities.pc)
foreach(file IN LISTS expected)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the installation has no ${file}")
  endif()
endforeach()

# Programs under Wine find the installed DLLs through WINEPATH.
if(TQ_WINDOWS)
  string(REPLACE "/" "\\" winBin "Z:${prefix}/bin")
  set(ENV{WINEPATH} "${winBin}")
endif()

string(RANDOM LENGTH 12 ALPHABET abcdefghijklmnopqrstuvwxyz0123456789 suffix)
function(run_consumer program)
  run("running ${program}" ${TQ_EMULATOR} ${program} tqinstall-${suffix})
  if(NOT output MATCHES "consumer: retained and released tqinstall-${suffix}")
    message(FATAL_ERROR "${program} printed: ${output}")
  endif()
  string(STRIP "${output}" output)
  message(STATUS "${program}: ${output}")
endfunction()

# ------------------------------------------------------------ find_package
set(configure ${CMAKE_COMMAND} -S ${TQ_CONSUMER_DIR} -B ${TQ_WORK_DIR}/cmake-consumer -G ${TQ_GENERATOR}
              -DCMAKE_C_COMPILER=${TQ_C_COMPILER} -DCMAKE_BUILD_TYPE=Release)
if(TQ_TOOLCHAIN)
  # The cross toolchain looks for packages only in its own root: name the package's folder.
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${TQ_TOOLCHAIN} -DTQUtilities_DIR=${prefix}/lib/cmake/TQUtilities)
else()
  list(APPEND configure -DCMAKE_PREFIX_PATH=${prefix})
endif()
run("configuring the CMake consumer" ${configure})
run("building the CMake consumer" ${CMAKE_COMMAND} --build ${TQ_WORK_DIR}/cmake-consumer)
run_consumer(${TQ_WORK_DIR}/cmake-consumer/consumer${exe})

# ------------------------------------------------------------ pkg-config
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
# Only the installed package is visible, not the machine's others.
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
run("pkg-config" ${PKG_CONFIG} --cflags --libs tqutilities)
separate_arguments(flags UNIX_COMMAND "${output}")
set(pcConsumer ${TQ_WORK_DIR}/pc-consumer${exe})
set(link ${flags})
if(NOT TQ_WINDOWS)
  # The consumer finds the installed library at run time.
  list(APPEND link -Wl,-rpath,${prefix}/lib)
endif()
run("compiling the pkg-config consumer"
    ${TQ_C_COMPILER} -std=c11 -Wall -Wextra -pedantic -Werror ${TQ_CONSUMER_DIR}/consumer.c ${link} -o ${pcConsumer})
run_consumer(${pcConsumer})

# ------------------------------------------------------------ the installed tqlog
run("the installed tqlog" ${TQ_EMULATOR} ${prefix}/bin/tqlog${exe} --version)
if(NOT output MATCHES "^tqlog [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "the installed tqlog --version printed: ${output}")
endif()

# ------------------------------------------------------------ the installed tqlock
run("the installed tqlock" ${TQ_EMULATOR} ${prefix}/bin/tqlock${exe} --version)
if(NOT output MATCHES "^tqlock [0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "the installed tqlock --version printed: ${output}")
endif()
if(NOT TQ_WINDOWS)
  # It runs a command under the lock with the libraries it finds through its
  # run path, and so does ulvakit-defaults with the private Ulvakit.
  run("the installed tqlock" ${prefix}/bin/tqlock tqinstall-${suffix} ${pcConsumer} tqinstall-${suffix}-inner)
  run("the installed ulvakit-defaults" ${prefix}/bin/ulvakit-defaults write tqinstall ShouldLog no)
endif()
if(NOT TQ_WINDOWS)
  # Linux keeps a named mutex's object until it is removed: remove this run's.
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(GLOB objects /dev/shm/namedmutex-${uid}/tqinstall-${suffix}*)
  if(objects)
    file(REMOVE ${objects})
  endif()
endif()
message(STATUS "installed, found and used through find_package and pkg-config")
