// Bases for tables that wrap another table: the forwarding base passes every operation through
// unchanged (a layer overrides only what it changes); the intercepting base brackets every
// operation with hooks (error checking, call timing).
#pragma once

#include "gl/gl_function_table.h"

namespace vexil::gl {

class ForwardingGlTable : public GlFunctionTable {
 public:
  explicit ForwardingGlTable(SharedGl inner);

  ContextKind kind() const override { return inner_->kind(); }
  const SharedGl& inner() const { return inner_; }

#define VX_GL_FORWARD(Ret, name, GlName, Params, Args) \
  Ret name Params override { return inner_->name Args; }
  VX_GL_OPERATIONS(VX_GL_FORWARD)
#undef VX_GL_FORWARD

 protected:
  SharedGl inner_;
};

// before_call runs before the inner operation, after_call once it has returned (its result
// already computed), for every operation including those returning texts, lists and binaries.
class InterceptingGlTable : public GlFunctionTable {
 public:
  explicit InterceptingGlTable(SharedGl inner);

  ContextKind kind() const override { return inner_->kind(); }
  const SharedGl& inner() const { return inner_; }

#define VX_GL_INTERCEPT(Ret, name, GlName, Params, Args) \
  Ret name Params override {                             \
    CallScope scope(*this, GlOp::name);                  \
    return inner_->name Args;                            \
  }
  VX_GL_OPERATIONS(VX_GL_INTERCEPT)
#undef VX_GL_INTERCEPT

 protected:
  virtual void before_call(GlOp /*op*/) {}
  virtual void after_call(GlOp /*op*/) {}

  SharedGl inner_;

 private:
  struct CallScope {
    CallScope(InterceptingGlTable& table, GlOp op) : table(table), op(op) { table.before_call(op); }
    ~CallScope() { table.after_call(op); }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    InterceptingGlTable& table;
    GlOp op;
  };
};

}  // namespace vexil::gl
