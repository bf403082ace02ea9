# Random rotation matrices drawn from R's normal generator.

rotation <- function(d) .Call(KELVO:::`_KELVO_rotation_matrix`, d)

# R's generator state right after `n` normal draws from `seed`.
state_after_draws <- function(seed, n) {
  set.seed(seed)
  stats::rnorm(n)
  .Random.seed
}

test_that("sizes 0 and 1 are exact and take no draw and one draw", {
  set.seed(7)
  before <- .Random.seed
  expect_identical(rotation(0L), matrix(numeric(0), 0, 0))
  expect_identical(.Random.seed, before)
  # seeds 1 and 4 draw a negative and a positive value: both give +1
  for (seed in c(1L, 4L)) {
    set.seed(seed)
    expect_identical(rotation(1L), matrix(1))
    expect_identical(.Random.seed, state_after_draws(seed, 1))
  }
})

test_that("the matrix is the sign-fixed Q of the row-wise drawn normals", {
  # Rebuilt in plain R: the QR factorisation with a positive diagonal of R is
  # unique, so any unpivoted QR gives the same Q once its column signs are fixed.
  flips <- logical(0)
  for (d in c(2L, 3L, 5L, 10L, 25L)) {
    for (seed in 1:4) {
      set.seed(seed)
      Q <- rotation(d)
      expect_identical(.Random.seed, state_after_draws(seed, d * d))
      expect_identical(dim(Q), c(d, d))
      expect_equal(crossprod(Q), diag(d), tolerance = 1e-12)
      expect_equal(det(Q), 1, tolerance = 1e-12)

      set.seed(seed)
      A <- matrix(stats::rnorm(d * d), d, d, byrow = TRUE)
      decomposition <- qr(A)
      expect_identical(decomposition$pivot, seq_len(d))
      expected <- qr.Q(decomposition) %*% diag(sign(diag(qr.R(decomposition))), d)
      flips <- c(flips, det(expected) < 0)
      if (det(expected) < 0) expected[, 1] <- -expected[, 1]
      expect_equal(Q, expected, tolerance = 1e-10)
    }
  }
  # the fixtures exercise both outcomes of the determinant fix
  expect_setequal(flips, c(TRUE, FALSE))
})

test_that("a 2 x 2 draw is a plane rotation and draws follow the seed", {
  set.seed(3)
  Q <- rotation(2L)
  expect_equal(Q[2, 2], Q[1, 1], tolerance = 1e-14)
  expect_equal(Q[1, 2], -Q[2, 1], tolerance = 1e-14)
  expect_equal(Q[1, 1]^2 + Q[2, 1]^2, 1, tolerance = 1e-14)
  set.seed(3)
  expect_identical(rotation(2L), Q)
  expect_false(isTRUE(all.equal(rotation(2L), Q)))
})

test_that("bad sizes fail with their exact messages and take no draws", {
  too_large <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
  cases <- list(
    list(-1L, too_large),
    # 65536^2 is one more element than 32-bit sizes allow
    list(65536L, too_large),
    list("a", "Not compatible with requested type: [type=character; target=integer]."),
    list(c(2L, 3L), "Expecting a single value: [extent=2].")
  )
  set.seed(9)
  before <- .Random.seed
  for (case in cases) expect_error(rotation(case[[1]]), case[[2]], fixed = TRUE)
  expect_identical(.Random.seed, before)
})
