# Build and test plumbing for the KELVO R package.
# Every R call sees the project-local library .Rlib first.

PKG     := KELVO
LIB     := $(CURDIR)/.Rlib
RENV    := R_LIBS=$(LIB)
# Reinstall only when something the package is built from has changed.
# (src/Makevars is left out: configure writes it during the install.)
SOURCES := $(wildcard DESCRIPTION NAMESPACE configure cleanup) \
           $(shell find R src inst demo data -type f ! -path src/Makevars \
                   ! -name '*.o' ! -name '*.so' ! -name '*.dll' 2>/dev/null)
STAMP   := $(LIB)/$(PKG)/DESCRIPTION
# The vignettes' index in the installed package, written after them.
VIGNETTES := $(LIB)/$(PKG)/Meta/vignette.rds

.PHONY: deps test-deps bench-deps bench install test demo readme doc check clean sanitize sanitize-install sanitize-fuzz fuzz valgrind

# What building and running the package needs; test-deps adds the Suggests
# that the tests, the documentation and the README's examples use.
deps:
	@KELVO_LIB=$(LIB) bash tools/install-deps.sh

test-deps:
	@KELVO_LIB=$(LIB) bash tools/install-deps.sh --suggests

# deps plus the packages the benchmarks compare against (gbm, dbarts).
bench-deps:
	@KELVO_LIB=$(LIB) bash tools/install-deps.sh --bench

install: deps $(STAMP) $(VIGNETTES)

# The speed benchmarks against gbm and dbarts, ending with one summary table
# (bench/run-all.R; takes a quarter of an hour or more).
bench: install bench-deps
	$(RENV) Rscript bench/run-all.R

# --preclean: no stale objects from earlier builds; --clean: leave no objects in src/.
$(STAMP): $(SOURCES) | deps
	@mkdir -p $(LIB)
	$(RENV) R CMD INSTALL --preclean --clean --no-test-load --library=$(LIB) .
	@touch $@

# The vignettes, run against the package just installed and added to it
# (vignette(package = "KELVO") lists them); R CMD INSTALL of this folder
# installs none, and R CMD build would compile the package a second time.
$(VIGNETTES): $(STAMP) $(wildcard vignettes/*)
	$(RENV) Rscript tools/vignettes.R $(LIB)

test: install test-deps
	$(RENV) Rscript tools/run-tests.R

demo: install
	$(RENV) Rscript demo/lalonde.R demo-output

# README.md's output blocks, rewritten from what the demo and the effects
# example print now (a few minutes: two bootstraps and a Bayesian fit).
readme: install test-deps
	$(RENV) Rscript tools/readme.R

# man/ and NAMESPACE from the roxygen blocks in R/. The R files are sourced,
# not compiled, so this needs no build (see tools/document.R).
doc: test-deps
	$(RENV) Rscript tools/document.R

# R CMD build, then R CMD check --as-cran on the tarball, both in .check/ (they
# work on copies, never in src/). No network: the remote CRAN-incoming checks
# and the look-up of the current time are off. No PDF manual: that needs a
# LaTeX installation, and the help pages are checked as Rd all the same.
CHECKDIR := $(CURDIR)/.check
check:
	@KELVO_LIB=$(LIB) bash tools/install-deps.sh --check
	@rm -rf $(CHECKDIR) && mkdir -p $(CHECKDIR)
	cd $(CHECKDIR) && $(RENV) R CMD build $(CURDIR)
	cd $(CHECKDIR) && $(RENV) _R_CHECK_CRAN_INCOMING_REMOTE_=false \
	  _R_CHECK_SYSTEM_CLOCK_=false \
	  R CMD check --as-cran --no-manual $(PKG)_*.tar.gz || true
	@echo "check: $$(tail -n 1 $(CHECKDIR)/$(PKG).Rcheck/00check.log) (log: $(CHECKDIR)/$(PKG).Rcheck/00check.log)"
	@! grep -Eq '^Status: .*(ERROR|WARNING)' $(CHECKDIR)/$(PKG).Rcheck/00check.log

clean:
	rm -rf $(LIB) $(CURDIR)/.Rlib-sanitizers $(CHECKDIR) $(CURDIR)/.fuzz $(CURDIR)/.fuzz-sanitizers
	rm -f src/*.o src/*.so src/*.dll src/Makevars

# The test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc); R itself is not instrumented, so the runtime is preloaded. Any report
# aborts R (UBSan does not recover), so it fails the run. The packages it
# needs come from the project's library, after the instrumented build.
SANLIB := $(CURDIR)/.Rlib-sanitizers
SANENV := LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
          UBSAN_OPTIONS=print_stacktrace=1 R_LIBS=$(SANLIB):$(LIB)
sanitize-install: test-deps
	@mkdir -p $(SANLIB)
	printf 'CXXFLAGS = -g -O1 -fsanitize=undefined,address -fno-omit-frame-pointer -fno-sanitize-recover=undefined\nLDFLAGS = -fsanitize=undefined,address\n' > $(SANLIB)/Makevars
	R_MAKEVARS_USER=$(SANLIB)/Makevars $(RENV) R CMD INSTALL --preclean --clean --no-test-load --library=$(SANLIB) .

sanitize: sanitize-install
	$(SANENV) Rscript tools/run-tests.R

# The fuzzer against the sanitizer build, which reports memory faults that
# leave the plain build running. Run after `make sanitize` (it uses that build).
sanitize-fuzz:
	$(SANENV) Rscript tools/fuzz.R --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED) --out $(CURDIR)/.fuzz-sanitizers

# Hostile input for the compiled routines and the exported functions, in child
# processes (see tools/fuzz.R); fails on any crash or hang. CI runs a short
# run: make fuzz FUZZ_CALLS=3000.
FUZZ_CALLS ?= 100000
FUZZ_SEED  ?= 1
fuzz: install
	$(RENV) Rscript tools/fuzz.R --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED) --out $(CURDIR)/.fuzz

# Fits, failing fits, evaluations and the rotation under valgrind: any memory
# error or any block definitely lost fails the run.
valgrind: install
	$(RENV) R -d "valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1" \
	  --vanilla --slave -f tools/valgrind.R
