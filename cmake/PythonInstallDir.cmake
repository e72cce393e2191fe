# qzbmp_python_site_dir(PYTHON PREFIX OUT): the directory, relative to
# PREFIX, an extension package for PYTHON belongs in. It is the first of the
# interpreter's own search directories under PREFIX (Debian's python3
# searches lib/python3/dist-packages under /usr but
# lib/python3.X/dist-packages under /usr/local); a prefix the interpreter
# does not search gets its standard layout, lib/python3.X/site-packages,
# which is also where a virtual environment under PREFIX looks.
# Fails the configure step when the interpreter cannot be asked.
function(qzbmp_python_site_dir python prefix out)
  set(script [=[
import os, site, sys, sysconfig
prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
searched = sys.path + site.getsitepackages()
for entry in searched:
    if not entry:
        continue
    rel = os.path.relpath(os.path.normpath(entry), prefix)
    # /usr/local/... is not under /usr for this purpose.
    if rel.split(os.sep)[0] in ("lib", "lib64") and \
       os.path.basename(rel) in ("dist-packages", "site-packages"):
        print(rel)
        break
else:
    platlib = sysconfig.get_path("platlib", "posix_prefix",
                                 vars={"base": prefix, "platbase": prefix})
    print(os.path.relpath(platlib, prefix))
]=])
  # -E: what the interpreter searches by itself, not what PYTHONPATH adds.
  execute_process(COMMAND "${python}" -E -c "${script}" "${prefix}"
    RESULT_VARIABLE result OUTPUT_VARIABLE dir ERROR_VARIABLE error
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR dir STREQUAL "" OR IS_ABSOLUTE "${dir}")
    message(FATAL_ERROR "${python} could not say where its packages go "
      "under ${prefix} (${result}: ${error}); set QZBMP_INSTALL_PYTHONDIR")
  endif()
  set(${out} "${dir}" PARENT_SCOPE)
endfunction()
