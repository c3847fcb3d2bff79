/*
 * Starts an embedded Python interpreter, which lives until the test ends, and evaluates an
 * expression.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>

namespace py = pybind11;

TEST(Pybind11, EmbeddedInterpreterEvaluates)
{
    py::scoped_interpreter interpreter;
    py::module_ sys = py::module_::import("sys");
    EXPECT_GE(sys.attr("version_info").attr("minor").cast<int>(), 11);
    EXPECT_EQ(py::eval("6 * 7").cast<int>(), 42);
}
