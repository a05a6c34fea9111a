// A fit's objective in compiled code (quendal/objective.h): the routines
// that build it from the R list of compiled_objective_outline()
// (R/objective-compiled.R), evaluate it, and release it, and the parts
// that call R's own functions for a family or sojourn of the user's.
//
// The object lives behind an external pointer whose protected value is
// that list: its views point into the list's vectors, and a pointer
// restored from a saved session (whose address is then NULL) is rebuilt
// from it at its next evaluation.
#include "exact_fp.h"

#include <Rcpp.h>

#include <quendal/codes.h>
#include <quendal/objective.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace obj = quendal::objective;

// The list is scanned in order and the first exact match wins, without the partial matching of R's
// `$`. An absent name and an entry that is NULL both come back as R_NilValue, so callers can treat
// them alike. A missing sublist shows up one level down: with no "sojourn" in the outline, reading
// its "code" throws "code: not in a list".
SEXP element(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) throw std::invalid_argument(std::string(name) + ": not in a list");
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

int integer(SEXP list, const char* name) {
  const SEXP x = element(list, name);
  // An absent element is NULL, which is not INTSXP, so this test also makes the entry mandatory.
  // The type is strict: 3L passes, while the double 3 is refused.
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) != 1 || INTEGER(x)[0] == NA_INTEGER) {
    throw std::invalid_argument(std::string(name) + " must be one integer");
  }
  return INTEGER(x)[0];
}

std::size_t count(SEXP list, const char* name) {
  const int n = integer(list, name);
  // The sign is tested before the cast, since -1 as a std::size_t would become a huge count.
  if (n < 0) throw std::invalid_argument(std::string(name) + " must not be negative");
  return std::size_t(n);
}

// A double matrix of the list as a view (NULL: an empty view); a vector
// is one column.
quendal::MatrixView matrix(SEXP list, const char* name) {
  const SEXP x = element(list, name);
  // The view points straight into R's vector and owns nothing, so the list has to outlive it. That
  // is also why integers are refused below rather than converted: a converted copy would have no
  // owner.
  if (x == R_NilValue) return {nullptr, 0, 0};
  if (TYPEOF(x) != REALSXP) throw std::invalid_argument(std::string(name) + " must be doubles");
  if (!Rf_isMatrix(x)) return {REAL(x), std::size_t(Rf_xlength(x)), 1};
  const int* dim = INTEGER(Rf_getAttrib(x, R_DimSymbol));
  return {REAL(x), std::size_t(dim[0]), std::size_t(dim[1])};
}

SEXP function(SEXP list, const char* name) {
  const SEXP f = element(list, name);
  // Only closures pass; a primitive such as sum() has another type and is refused. The result is
  // not protected here and lives as long as the list does.
  if (TYPEOF(f) != CLOSXP) throw std::invalid_argument(std::string(name) + " must be a function");
  return f;
}

// f(args...) in R; an error there unwinds this call's frames and goes on
// in R.
template <class... Args>
Rcpp::RObject call(SEXP f, const Args&... args) {
  // Building the call allocates in R and may trigger a collection, so the argument list and the
  // call are each shielded. The result is wrapped in an RObject before the shields end, which
  // keeps it alive for the caller.
  Rcpp::Shield<SEXP> arguments(Rcpp::pairlist(args...));
  Rcpp::Shield<SEXP> expr(Rf_lcons(f, arguments));
  return Rcpp::RObject(Rcpp::Rcpp_fast_eval(expr, R_GlobalEnv));
}

Rcpp::NumericVector doubles(const Rcpp::RObject& x, std::size_t n, const char* what) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
    throw std::invalid_argument(std::string(what) + " must be numeric");
  }
  // Doubles share storage with x, while integers are converted into a new vector. The length check
  // matters because callers copy all of v into a buffer of n values: a longer answer from R would
  // write past its end.
  Rcpp::NumericVector v(x);
  if (std::size_t(v.size()) != n) {
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(v.size()) +
                                " values, not " + std::to_string(n));
  }
  return v;
}

// Copies rows * cols values, in R's column order, into a matrix that R owns, so that R code gets
// its own data instead of the sweep's buffers. With 3 rows and 2 columns, x[3] becomes the first
// entry of column 2.
Rcpp::NumericMatrix matrix_from(const double* x, std::size_t rows, std::size_t cols) {
  Rcpp::NumericMatrix out{int(rows), int(cols)};
  std::copy(x, x + rows * cols, out.begin());
  return out;
}

// The emissions of a family without a compiled form: R's functions of the
// outline (unpack, matrix, gradient), once per evaluation and once per series.
class RFamily : public obj::EmissionPart {
 public:
  RFamily(SEXP outline, const obj::Model& model)
      : unpack_(function(outline, "unpack")),
        matrix_(function(outline, "matrix")),
        gradient_(function(outline, "gradient")),
        n_states_(model.n_states),
        n_par_(model.n_emission) {
    // The sizes are copied because build() moves the model away once the parts exist, so no
    // reference to it can be kept.
    for (const obj::Series& s : model.series) n_times_.push_back(s.n_times);
  }

  bool unpack(const double* w, bool check) override {
    // The parameters are passed to R here and nowhere else in this class: matrix() sends only a
    // series number, so R's function has to find them in what unpack() left on the R side. Hence
    // unpack() comes before the other two.
    const Rcpp::RObject ok = call(unpack_, Rcpp::NumericVector(w, w + n_par_),
                                  Rcpp::LogicalVector::create(check));
    // NA has to be caught here, because as a C int it is not zero and would be returned as true.
    if (TYPEOF(ok) != LGLSXP || Rf_xlength(ok) != 1 || LOGICAL(ok)[0] == NA_LOGICAL) {
      throw std::invalid_argument("the emission's unpack() must say TRUE or FALSE");
    }
    return LOGICAL(ok)[0];
  }

  void matrix(std::size_t i, double* emis) override {
    // Series count from 0 here and from 1 in R, so i = 0 asks for series 1L.
    const Rcpp::RObject m = call(matrix_, Rcpp::IntegerVector::create(int(i) + 1));
    // Only the length is checked, not the dimensions: 100 time points and 3 states need 300
    // values, stored state by state, with a row per time point as in gradient() below.
    const Rcpp::NumericVector v = doubles(m, n_times_[i] * n_states_, "the emission matrix");
    std::copy(v.begin(), v.end(), emis);
  }

  void gradient(std::size_t i, const double* g_emis, const double* emis, double* out) override {
    const std::size_t T = n_times_[i];
    const Rcpp::RObject g = call(gradient_, Rcpp::IntegerVector::create(int(i) + 1),
                                 matrix_from(g_emis, T, n_states_), matrix_from(emis, T, n_states_));
    const Rcpp::NumericVector v = doubles(g, n_par_, "the emission gradient");
    // The values overwrite out; they are not added to it.
    std::copy(v.begin(), v.end(), out);
  }

 private:
  // Bare pointers without protection of their own: they stay valid because the external pointer
  // keeps the outline that holds these functions.
  SEXP unpack_, matrix_, gradient_;
  std::size_t n_states_, n_par_;
  std::vector<std::size_t> n_times_;
};

// The sojourns of a distribution without a compiled form: R's functions of
// the outline (prepare, durations, gradient).  `durations` gives list(kind,
// options, durations), the durations object of a series with the code of
// its kind and the sweep options.
class RSojourn : public obj::SojournPart {
 public:
  RSojourn(SEXP outline, const obj::Model& model)
      : prepare_(function(outline, "prepare")),
        durations_(function(outline, "durations")),
        gradient_(function(outline, "gradient")),
        n_states_(model.n_states),
        n_par_(model.n_sojourn) {
    for (const obj::Series& s : model.series) n_times_.push_back(s.n_times);
  }

  void prepare(const double* w, bool derivatives) override {
    // Whatever prepare() returns is dropped. As durations() passes only a series number, the
    // parameters reach it through what prepare() keeps in R.
    call(prepare_, Rcpp::NumericVector(w, w + n_par_), Rcpp::LogicalVector::create(derivatives));
  }

  obj::SeriesDurations durations(std::size_t i) override {
    // Storing the list in a member keeps it from being collected while its elements are read below
    // through bare pointers. It replaces the previous series' list.
    current_ = call(durations_, Rcpp::IntegerVector::create(int(i) + 1));
    const int kind = integer(current_, "kind");
    const SEXP d = element(current_, "durations");
    const std::size_t K = n_states_, T = n_times_[i];
    obj::SeriesDurations out;
    // Remembered for gradient(), which has to answer in the same form. The kind and the views
    // describe the latest call only, so the gradient of series i has to be asked for before the
    // durations of another series.
    kind_ = kind;
    if (kind == int(quendal::DurationCode::geometric)) {
      // out.stay points into stay_, so it holds until a later call replaces that member. This
      // branch returns before "options" is read, so a geometric list need not have that entry.
      stay_ = doubles(Rcpp::RObject(element(d, "stay")), K, "stay");
      out.geometric = true;
      out.stay = stay_.begin();
      return out;
    }
    out.durations.options = quendal::SweepOptions(integer(current_, "options"));
    if (kind == int(quendal::DurationCode::poisson)) {
      out.durations.kind = quendal::DurationCode::poisson;
      // The member keeps the vector, converted to doubles if need be, that the view in out points
      // into. The shape is then checked against the series' T time points and K states before any
      // sweep reads it.
      mean_ = view(element(d, "mean"), "mean", out.durations.mean);
      quendal::Durations::check_mean(out.durations.mean, T, K);
    } else if (kind == int(quendal::DurationCode::table)) {
      out.durations.kind = quendal::DurationCode::table;
      pmf_ = view(element(d, "pmf"), "pmf", out.durations.pmf);
      surv_ = view(element(d, "surv"), "surv", out.durations.surv);
      quendal::Durations::check_tables(out.durations.pmf, out.durations.surv, T, K);
    } else {
      throw std::invalid_argument("the sojourn's durations are of no known kind");
    }
    // gradient() needs these shapes to size its matrices. The views that do not belong to the
    // current kind are left as a fresh SeriesDurations has them.
    mean_view_ = out.durations.mean;
    pmf_view_ = out.durations.pmf;
    surv_view_ = out.durations.surv;
    return out;
  }

  void gradient(std::size_t i, const obj::DurationGradient& g, double* out) override {
    const std::size_t K = n_states_;
    Rcpp::List parts;
    // The list sent to R uses the names that durations() read, so each derivative has the name and
    // shape of its input. For a geometric sojourn that is one value per state.
    if (kind_ == int(quendal::DurationCode::geometric)) {
      parts = Rcpp::List::create(Rcpp::Named("stay") = Rcpp::NumericVector(g.prob, g.prob + K));
    } else if (kind_ == int(quendal::DurationCode::poisson)) {
      parts = Rcpp::List::create(Rcpp::Named("mean") =
          mean_view_.vector ? Rcpp::RObject(Rcpp::NumericVector(g.mean, g.mean + g.mean_size))
                            : Rcpp::RObject(matrix_from(g.mean_by_start, mean_view_.rows,
                                                        mean_view_.cols)));
    } else {
      parts = Rcpp::List::create(
          Rcpp::Named("pmf") = matrix_from(g.pmf, pmf_view_.rows, pmf_view_.cols),
          Rcpp::Named("surv") = matrix_from(g.surv, surv_view_.rows, surv_view_.cols));
    }
    const Rcpp::RObject d = call(gradient_, Rcpp::IntegerVector::create(int(i) + 1), parts);
    const Rcpp::NumericVector v = doubles(d, n_par_, "the sojourn gradient");
    std::copy(v.begin(), v.end(), out);
  }

 private:
  // The doubles of x, kept, and their view.
  static Rcpp::NumericVector view(SEXP x, const char* name, quendal::ArrayView& v) {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) {
      throw std::invalid_argument(std::string(name) + " must be numeric");
    }
    // The view points into this vector, so the caller must keep the returned object. Returning it
    // hands on the same R storage, which leaves v.data valid.
    Rcpp::NumericVector values(x);
    v.data = values.begin();
    v.size = std::size_t(values.size());
    if (Rf_isMatrix(values)) {
      const int* dim = INTEGER(Rf_getAttrib(values, R_DimSymbol));
      v.rows = std::size_t(dim[0]);
      v.cols = std::size_t(dim[1]);
    } else {
      // A plain vector is one row here, unlike in matrix() above, where it is one column: three
      // means give rows = 1 and cols = 3, with the flag set, while a 3 by 1 matrix gives rows = 3
      // and cols = 1.
      v.rows = 1;
      v.cols = v.size;
      v.vector = true;
    }
    return values;
  }

  SEXP prepare_, durations_, gradient_;
  std::size_t n_states_, n_par_;
  std::vector<std::size_t> n_times_;
  Rcpp::RObject current_;
  int kind_ = 0;
  Rcpp::NumericVector stay_, mean_, pmf_, surv_;
  quendal::ArrayView mean_view_, pmf_view_, surv_view_;
};

// Translates the outline into a Model, checking R types before each access. Matrices stay views
// into the list; small vectors such as the moves and constants are copied. A wrong entry throws,
// and the half-built model is simply dropped.
obj::Model model_of(SEXP outline) {
  obj::Model model;
  model.n_states = count(outline, "n_states");
  const SEXP counts = element(outline, "counts");
  if (TYPEOF(counts) != INTSXP || Rf_xlength(counts) != 4) {
    throw std::invalid_argument("counts must be four integers");
  }
  // The order in counts is fixed: c(4L, 2L, 6L, 0L) means 4 emission, 2 sojourn, 6 transition and
  // 0 initial parameters.
  model.n_emission = std::size_t(INTEGER(counts)[0]);
  model.n_sojourn = std::size_t(INTEGER(counts)[1]);
  model.n_trans = std::size_t(INTEGER(counts)[2]);
  model.n_init = std::size_t(INTEGER(counts)[3]);

  const SEXP series = element(outline, "series");
  if (TYPEOF(series) != VECSXP) throw std::invalid_argument("series must be a list");
  for (R_xlen_t i = 0; i < Rf_xlength(series); ++i) {
    const SEXP one = VECTOR_ELT(series, i);
    obj::Series s;
    s.n_times = count(one, "n_times");
    const SEXP at = element(one, "at");
    if (TYPEOF(at) != INTSXP) throw std::invalid_argument("at must be integers");
    for (R_xlen_t k = 0; k < Rf_xlength(at); ++k) {
      // Rows turn from R's counting to counting from 0: with n_times = 5, at = c(1L, 3L, 5L) is
      // stored as 0, 2, 4, and 0L or 6L throws. NA is the smallest int, so the lower bound refuses
      // it too.
      const int row = INTEGER(at)[k];
      if (row < 1 || std::size_t(row) > s.n_times) {
        throw std::invalid_argument("at must hold rows of the series");
      }
      s.at.push_back(std::size_t(row - 1));
    }
    // Only the lengths are compared, which relies on at naming no row twice. In the example, 3
    // values against 5 rows give false.
    s.all = s.at.size() == s.n_times;
    s.y = matrix(one, "y");
    s.x = matrix(one, "x");
    s.sojourn_x = matrix(one, "sojourn_x");
    s.trans_x = matrix(one, "trans_x");
    const quendal::MatrixView offset = matrix(one, "trans_offset");
    // Only the bare pointer is kept below, so this is the last place where the length can be
    // checked. An absent offset has null data and passes.
    if (offset.data && offset.rows != s.n_times) {
      throw std::invalid_argument("trans_offset needs a value per time point");
    }
    s.trans_offset = offset.data;
    model.series.push_back(std::move(s));
  }
  for (const obj::Series& s : model.series) model.n_max = std::max(model.n_max, s.n_times);

  const SEXP emission = element(outline, "emission");
  model.emission = quendal::EmissionForm(integer(emission, "form"));
  // A callback emission brings R functions in place of these entries, so they are read only for
  // the compiled forms.
  if (model.emission != quendal::EmissionForm::callback) {
    const SEXP joint = element(emission, "joint");
    // Anything but a single TRUE counts as false, including an absent entry and NA.
    model.joint = TYPEOF(joint) == LGLSXP && Rf_xlength(joint) == 1 && LOGICAL(joint)[0] == TRUE;
    const SEXP variables = element(emission, "variables");
    if (TYPEOF(variables) != VECSXP) throw std::invalid_argument("variables must be a list");
    for (R_xlen_t v = 0; v < Rf_xlength(variables); ++v) {
      const SEXP one = VECTOR_ELT(variables, v);
      obj::Variable variable;
      variable.family = quendal::FamilyCode(integer(one, "family"));
      variable.coefficients = count(one, "coefficients");
      const SEXP columns = element(one, "columns");
      if (TYPEOF(columns) != INTSXP) throw std::invalid_argument("columns must be integers");
      for (R_xlen_t k = 0; k < Rf_xlength(columns); ++k) {
        // Unlike at, these indices are stored as they come, so they already count from 0 and 0L is
        // valid. NA is negative as an int and is refused.
        if (INTEGER(columns)[k] < 0) throw std::invalid_argument("columns must not be negative");
        variable.columns.push_back(std::size_t(INTEGER(columns)[k]));
      }
      // Read with integer(), not count(), so a negative value passes through.
      variable.offset = integer(one, "offset");
      // what some families need besides (absent: none)
      const SEXP zero_mass = element(one, "zero_mass");
      variable.zero_mass = TYPEOF(zero_mass) == LGLSXP && Rf_xlength(zero_mass) == 1 &&
                           LOGICAL(zero_mass)[0] == TRUE;
      // Presence is tested first because count() throws on NULL; when absent, the Variable keeps
      // its default.
      if (element(one, "levels") != R_NilValue) variable.levels = count(one, "levels");
      const SEXP size = element(one, "size");
      if (size != R_NilValue) {
        if (TYPEOF(size) != REALSXP || Rf_xlength(size) != 1) {
          throw std::invalid_argument("size must be one double");
        }
        variable.size = REAL(size)[0];
      }
      if (element(one, "size_column") != R_NilValue) {
        variable.size_column = integer(one, "size_column");
      }
      const SEXP floor = element(one, "floor");
      // Unlike size, floor is mandatory: an absent entry is NULL and fails the type test.
      if (TYPEOF(floor) != REALSXP || Rf_xlength(floor) != 1) {
        throw std::invalid_argument("floor must be one double");
      }
      variable.floor = REAL(floor)[0];
      model.variables.push_back(std::move(variable));
    }
    const auto constants = [&emission](const char* name, std::vector<double>& to) {
      const SEXP x = element(emission, name);
      if (x == R_NilValue) return;
      if (TYPEOF(x) != REALSXP) throw std::invalid_argument(std::string(name) + " must be doubles");
      // The values are copied, so these vectors do not depend on the list afterwards. An absent
      // entry returns earlier and leaves the target untouched.
      to.assign(REAL(x), REAL(x) + Rf_xlength(x));
    };
    constants("bessel0", model.bessel0);
    constants("bessel1", model.bessel1);
    constants("weibull_gap", model.weibull_gap);
  }

  const SEXP sojourn = element(outline, "sojourn");
  model.sojourn = quendal::SojournCode(integer(sojourn, "code"));
  model.shift = integer(sojourn, "shift");
  model.max_length = count(sojourn, "max_length");

  const SEXP transitions = element(outline, "transitions");
  model.transitions = quendal::TransitionCode(integer(transitions, "code"));
  const SEXP moves = element(transitions, "moves");
  if (TYPEOF(moves) != VECSXP) throw std::invalid_argument("moves must be a list");
  for (R_xlen_t l = 0; l < Rf_xlength(moves); ++l) {
    // Entry l lists the targets of state l, counted from 0: with three states, c(1L, 2L) in the
    // first entry lets state 0 move to states 1 and 2. An empty integer vector gives an empty
    // list.
    const SEXP to = VECTOR_ELT(moves, l);
    if (TYPEOF(to) != INTSXP) throw std::invalid_argument("moves must be integers");
    std::vector<std::size_t> states;
    for (R_xlen_t k = 0; k < Rf_xlength(to); ++k) {
      if (INTEGER(to)[k] < 0) throw std::invalid_argument("moves must not be negative");
      states.push_back(std::size_t(INTEGER(to)[k]));
    }
    model.moves.push_back(std::move(states));
  }
  const SEXP init = element(outline, "init");
  if (init != R_NilValue) {
    if (TYPEOF(init) != REALSXP) throw std::invalid_argument("init must be doubles");
    model.init_fixed.assign(REAL(init), REAL(init) + Rf_xlength(init));
  }
  return model;
}

// The objective of a outline: the compiled parts, and R's functions where the
// outline gives them.
std::unique_ptr<obj::Objective> build(SEXP outline) {
  obj::Model model = model_of(outline);
  std::unique_ptr<obj::EmissionPart> emission;
  std::unique_ptr<obj::SojournPart> sojourn;
  if (model.emission == quendal::EmissionForm::callback) {
    // Both R parts read their sizes from the model, so they must be made before it is moved into
    // the objective. For a compiled form the pointer stays null.
    emission = std::make_unique<RFamily>(element(outline, "emission"), model);
  }
  if (model.sojourn == quendal::SojournCode::callback) {
    sojourn = std::make_unique<RSojourn>(element(outline, "sojourn"), model);
  }
  auto objective = std::make_unique<obj::Objective>(std::move(model), std::move(emission),
                                                    std::move(sojourn));
  const SEXP refuse = function(outline, "refuse");
  // Taken from the objective, because the local model has been moved from by now.
  const std::size_t K = objective->model().n_states;
  // The lambda outlives build(), so it captures by value. The number of rows follows from the
  // size: 12 values with K = 3 states make a 4 by 3 matrix.
  objective->refuse_missing = [refuse, K](std::size_t, const double* emis, std::size_t size) {
    call(refuse, matrix_from(emis, size / K, K));
  };
  return objective;
}

// R keeps one symbol per name, so comparing tags as pointers is enough to recognise this package's
// objects.
SEXP tag() { return Rf_install("quendal_objective"); }

// Serves both R's collector and the explicit release. Clearing the address makes a second run
// harmless, since deleting a null pointer does nothing; without it the object would be freed
// twice.
void finalize(SEXP pointer) {
  delete static_cast<obj::Objective*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

// The objective behind a pointer of _Quendal_objective(), rebuilt from its
// outline when the address is gone (a saved and restored session, or after
// its release).
obj::Objective& objective_of(SEXP pointer) {
  // The address is a plain void pointer that the cast below cannot check, so the tag has to vouch
  // for its type first.
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != tag()) {
    throw std::invalid_argument("objective must be a pointer made by _Quendal_objective");
  }
  auto* objective = static_cast<obj::Objective*>(R_ExternalPtrAddr(pointer));
  if (objective) return *objective;
  // If the build throws, the address is still NULL and the next evaluation tries again.
  std::unique_ptr<obj::Objective> rebuilt = build(R_ExternalPtrProtected(pointer));
  R_SetExternalPtrAddr(pointer, rebuilt.get());
  // A finalizer is not saved with a session, so a restored pointer needs a new one. After a
  // release the earlier one is still registered; then both run, and the second finds a cleared
  // address. TRUE asks R to run it at the end of the session too.
  R_RegisterCFinalizerEx(pointer, finalize, TRUE);
  return *rebuilt.release();
}

}  // namespace

// The objective of the model `outline` (compiled_objective_outline()), as an
// external pointer that keeps the outline and frees the object when R
// collects it.
RcppExport SEXP _Quendal_objective(SEXP outlineSEXP) {
  // BEGIN_RCPP and END_RCPP turn C++ exceptions, such as those thrown in model_of(), into R
  // errors; otherwise they would escape into R's own C code.
  BEGIN_RCPP
  std::unique_ptr<obj::Objective> objective = build(outlineSEXP);
  Rcpp::Shield<SEXP> pointer(R_MakeExternalPtr(nullptr, tag(), outlineSEXP));
  // From here the external pointer is the owner, and finalize() does the deleting.
  R_SetExternalPtrAddr(pointer, objective.release());
  R_RegisterCFinalizerEx(pointer, finalize, TRUE);
  return pointer;
  END_RCPP
}

// The objective at `par`: its value (what 1), its gradient (2) or
// list(value, gradient) (3), the codes of ObjectiveOutput.
RcppExport SEXP _Quendal_objective_evaluate(SEXP objectiveSEXP, SEXP parSEXP, SEXP whatSEXP) {
  BEGIN_RCPP
  obj::Objective& objective = objective_of(objectiveSEXP);
  // Any other type or length becomes 0, which the range check below refuses: 3L is accepted, the
  // double 3 is not.
  const int what = TYPEOF(whatSEXP) == INTSXP && Rf_xlength(whatSEXP) == 1 ? INTEGER(whatSEXP)[0] : 0;
  if (what < int(quendal::ObjectiveOutput::value) || what > int(quendal::ObjectiveOutput::both)) {
    throw std::invalid_argument("what must be the code of value, gradient or both");
  }
  const std::size_t n_par = objective.model().n_par();
  const Rcpp::NumericVector given(parSEXP);
  if (std::size_t(given.size()) != n_par) {
    throw std::invalid_argument("par must have " + std::to_string(n_par) + " values");
  }
  // Code 1 sets only value, 2 only gradient, and 3 fails both inequalities and so sets both.
  const bool value = what != int(quendal::ObjectiveOutput::gradient);
  const bool gradient = what != int(quendal::ObjectiveOutput::value);
  // a copy: R's own functions run during the evaluation
  const std::vector<double> par(given.begin(), given.end());
  double out = 0.0;
  // The gradient is written straight into this R vector, which has length 0 when none is wanted.
  Rcpp::NumericVector grad(gradient ? int(n_par) : 0);
  objective.evaluate(par.data(), value, gradient, &out, grad.begin());
  if (!gradient) return Rcpp::NumericVector::create(out);
  if (!value) return grad;
  return Rcpp::List::create(Rcpp::Named("value") = out, Rcpp::Named("gradient") = grad);
  END_RCPP
}

// Frees the object behind the pointer now rather than when R collects it;
// a later evaluation builds it again from the outline.
RcppExport SEXP _Quendal_objective_release(SEXP objectiveSEXP) {
  BEGIN_RCPP
  if (TYPEOF(objectiveSEXP) != EXTPTRSXP || R_ExternalPtrTag(objectiveSEXP) != tag()) {
    throw std::invalid_argument("objective must be a pointer made by _Quendal_objective");
  }
  // The tag is tested above rather than through objective_of(), which would rebuild an absent
  // object only to free it.
  finalize(objectiveSEXP);
  return R_NilValue;
  END_RCPP
}
