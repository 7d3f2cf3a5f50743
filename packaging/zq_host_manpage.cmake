# Makes zq-host's manual page from the program's own help, so that the page
# says what the program says: help2man turns `zq-host --help` into the page,
# and each subcommand that help lists (`zq-host SUBCOMMAND --help`, also
# through help2man) becomes a part of its SUBCOMMANDS section.
#
#   cmake -DZQ_HOST_DIR=DIR -DHELP2MAN=PATH -DVERSION=X.Y.Z -DINCLUDE=FILE.h2m
#         -DOUT=zq-host.1 -P zq_host_manpage.cmake
#
# zq-host runs from DIR as plain `zq-host`, so no build folder shows in the
# usage lines.
foreach(var ZQ_HOST_DIR HELP2MAN VERSION INCLUDE OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "zq_host_manpage.cmake: ${var} is not set")
  endif()
endforeach()
set(ENV{PATH} "${ZQ_HOST_DIR}:$ENV{PATH}")

function(run_help2man program out_var)
  execute_process(COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                          --version-string=${VERSION} ${ARGN} ${program}
                  OUTPUT_VARIABLE page RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "help2man failed on '${program}'")
  endif()
  set(${out_var} "${page}" PARENT_SCOPE)
endfunction()

# The subcommands are the names in the "Subcommands:" block of the help.
execute_process(COMMAND zq-host --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "zq-host --help failed")
endif()
string(REGEX MATCH "\nSubcommands:\n(  [^\n]*\n)+" block "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z0-9-]*" names "${block}")

# Each subcommand's page, from its usage line on, demoted to a subsection:
# its NAME is dropped, its sections become paragraphs with a bold title,
# and the exit codes, which the main page already gives, are left out.
set(subcommands "[SUBCOMMANDS]\n")
foreach(name ${names})
  string(STRIP "${name}" name)
  run_help2man("zq-host ${name}" page -N)
  string(FIND "${page}" ".SH SYNOPSIS\n" start)
  if(start LESS 0)
    message(FATAL_ERROR "help2man gave no synopsis for zq-host ${name}")
  endif()
  string(SUBSTRING "${page}" ${start} -1 page)
  string(REGEX REPLACE "\\.PP\nExit codes:[^\n]*\n" "" page "${page}")
  string(REGEX REPLACE "^\\.SH SYNOPSIS\n" "" page "${page}")
  string(REGEX REPLACE "\n\\.SH DESCRIPTION\n" "\n.PP\n" page "${page}")
  string(REGEX REPLACE "\n\\.SH OPTIONS\n" "\n.PP\n.B Options:\n" page "${page}")
  string(REGEX REPLACE "\n\\.S[HS] \"?([^\n\"]*)\"?\n" "\n.PP\n.B \\1\n" page "${page}")
  string(APPEND subcommands ".SS \"zq-host ${name}\"\n${page}")
endforeach()

file(READ ${INCLUDE} include)
get_filename_component(out_dir ${OUT} DIRECTORY)
set(include_file ${out_dir}/zq-host.h2m)
file(WRITE ${include_file} "${subcommands}\n${include}")
run_help2man(zq-host page "--name=test host for the zq image source module"
             --include=${include_file})
# Long paths ("../lib/<multiarch>/zq-image-source/...") leave troff lines
# it cannot adjust, and it warns so at many widths: "\:" after each slash
# lets a path break there, printing nothing (the page's requests, lines
# from a dot, hold no slash), and the page is set ragged-right (".ad l"
# after its title), so that no line has to be stretched to the margin.
string(REPLACE "/" "/\\:" page "${page}")
string(REGEX REPLACE "(\\.TH [^\n]*\n)" "\\1.ad l\n" page "${page}")
file(WRITE ${OUT} "${page}")
