/*
 * Translates the attached code into cells that hold a handler, operand positions worked out in
 * advance and a jump target. TranslateAttachedCode lets the program check pass each accepted
 * program to one Translator, resolves the block calls and hands the finished form to the VMDB.
 * ThreadedCodeFor reuses that form while code and table layout still match it and translates again
 * otherwise. When only the block instances change, ResolveThreadedBlockCalls refreshes the list of
 * calls and leaves the cells alone.
 */
#include "vm/threaded_code.h"

#include <cstring>
#include <memory>

#include "foundation/code_image.h"
#include "foundation/function_table.h"
#include "vm/block_tables.h"
#include "vm/instruction_shapes.h"
#include "vm/program_check.h"

namespace velmora {
namespace {

// Same order as kThreadedTables and the form's table_address; the enum below names the positions,
// so k64 is 3 and its elements take 8 bytes.
constexpr uint32_t kElementSize[kThreadedTableCount] = {1, 2, 4, 8, 4, 1};
enum { k8, k16, k32, k64, kTime, kLock };

// Also serves as the mark of this kind of form: code here compares the release pointer with it
// before casting to ThreadedCode.
void Release(AttachedCodeForm* form) { delete static_cast<ThreadedCode*>(form); }

// 65 and 529 jump on a true BOOL, 66 and 530 on a false one; Fuse picks the fused form by that
// split.
bool IsConditionalJump(uint16_t opcode) { return opcode == 65 || opcode == 66 || opcode == 529 || opcode == 530; }

constexpr uint16_t kCallBlockInstance = 287;

// One Translator serves all programs of a form, because the block call list and the handler copy
// counts run on from program to program. The form's table addresses must be set before Program is
// called.
class Translator {
 public:
  Translator(ThreadedCode* form, const ProgramCheckLimits& limits)
      : form_(*form), limits_(limits), handlers_(kThreadedHandlerCount), block_calls_(form->block_calls),
        uses_(kThreadedHandlerCount, 0) {
    ExportThreadedHandlers(handlers_.data());
  }

  // Works in passes whose order matters. cell_of and the size of cells are complete before the
  // first Fill, since a forward jump looks up a later cell; Fuse needs the handler numbers of both
  // neighbours; the handlers go in last because Fuse changes those numbers.
  void Program(const ProgramDescriptor& d, const std::vector<uint32_t>& starts, ThreadedProgram* out) {
    out->code = reinterpret_cast<const uint16_t*>(d.code);
    out->code_offset = d.code_offset;
    // Relies on ascending starts. Starts 0, 3 and 5 give six entries: entry 3 names cell 1, entry
    // 5 cell 2, and words 1, 2 and 4 keep kNoCell.
    out->cell_of.assign(starts.empty() ? 0 : starts.back() + 1, ThreadedProgram::kNoCell);
    for (size_t k = 0; k < starts.size(); ++k) out->cell_of[starts[k]] = static_cast<uint16_t>(k);
    out->cells.resize(starts.size());
    std::vector<uint16_t> ids(starts.size());
    for (size_t k = 0; k < starts.size(); ++k) {
      ids[k] = Fill(*out, static_cast<uint16_t>(starts[k]), &out->cells[k]);
      // Comes after Fill, which resets the whole cell and would wipe x[0].
      if (ids[k] == kCallBlockInstance) AddBlockCall(*out, &out->cells[k]);
    }
    Fuse(out, &ids);
    for (size_t k = 0; k < starts.size(); ++k) out->cells[k].go = handlers_[ids[k]].go[uses_[ids[k]]++ % kHandlerCopies];
  }

 private:
  // For index 5 of the 32-bit table this is the table's address plus 20.
  uint32_t Position(int table, uint16_t index) const {
    return form_.table_address[table] + kElementSize[table] * uint32_t{index};
  }

  // x[0] of a block call's cell: its entry in the form's list.
  void AddBlockCall(const ThreadedProgram& program, ThreadedCell* cell) {
    // An index stays good while the list grows; a pointer into it would not. Two calls of one
    // instance get an entry each, and the rest of the entry is filled in by ResolveBlockCalls.
    cell->x[0] = static_cast<uint32_t>(block_calls_.size());
    ThreadedBlockCall call;
    call.instance = program.code[cell->at + 1];
    block_calls_.push_back(call);
  }

  // The cell's operands; gives its handler number (kThreadedGeneric where
  // the switch interpreter runs the instruction).
  uint16_t Fill(const ThreadedProgram& program, uint16_t at, ThreadedCell* cell) const {
    constexpr uint16_t kGeneric = kThreadedGeneric;
    *cell = ThreadedCell{nullptr, {}, 0, at, 0};
    const uint16_t* code = program.code;
    const uint16_t opcode = code[at];
    const char* shape = InstructionOperands(opcode);
    // Tested left to right, so handlers_ is indexed only with an opcode that has a shape.
    if (shape == nullptr || opcode == kThreadedGeneric || handlers_[opcode].go[0] == nullptr) return kGeneric;
    // The parameter words stay in the code: the block reads them from there.
    if (opcode == kCallBlockInstance) return opcode;
    const ThreadedHandler& handler = handlers_[opcode];
    uint32_t slot = 0;
    uint32_t word = at + 1;
    // The loop moves on one word per shape letter; K and L step over their extra words themselves.
    for (const char* c = shape; *c != 0; ++c, ++word) {
      const uint16_t v = code[word];
      if (slot >= 4 || *c == 'n') return kGeneric;  // never the shape of a handled instruction
      switch (*c) {
        case 'b': cell->x[slot++] = Position(k8, v); break;
        case 'w': cell->x[slot++] = Position(k16, v); break;
        case 'd': cell->x[slot++] = Position(k32, v); break;
        case 'l': cell->x[slot++] = Position(k64, v); break;
        case 't': cell->x[slot++] = Position(kTime, v); break;
        case 'K':
          // High word first: 0x0001 and 0x0002 give 0x00010002.
          cell->x[slot++] = uint32_t{v} << 16 | code[word + 1];
          word += 1;
          break;
        case 'L':
          // An L value fills two slots, so at least two of the four must be free.
          if (slot >= 3) return kGeneric;
          cell->x[slot++] = uint32_t{v} << 16 | code[word + 1];
          cell->x[slot++] = uint32_t{code[word + 2]} << 16 | code[word + 3];
          word += 3;
          break;
        case 'o':
        case 'p': {
          // An 'o' word is a signed byte distance from the word behind it, a 'p' word a byte
          // offset from the program's start. At word 12, an 'o' of -10 gives 12 + 1 - 5 = word 8;
          // a 'p' of 16 also gives word 8.
          const int64_t target = *c == 'o' ? int64_t{word} + 1 + static_cast<int16_t>(v) / 2 : v / 2;
          const ThreadedCell* to = program.CellAt(target);
          if (to == nullptr) return kGeneric;  // the check reached every target: never here
          // Kept as a byte distance from the program's first cell: the pointer difference counts
          // cells, hence the multiplication.
          cell->target = static_cast<uint32_t>((to - program.cells.data()) * sizeof(ThreadedCell));
          break;
        }
        default: cell->x[slot++] = v; break;
      }
    }
    // The destination number is fixed in the code, so whether it is 0 is settled here once and not
    // at each run.
    if ((handler.flags & kHandlerNonZeroDest) != 0 && code[at + 1] == 0) return kGeneric;
    if ((handler.flags & kHandlerDestLock) != 0) {
      // A destination beyond the lock table is never locked: the switch
      // interpreter keeps that rule.
      if (code[at + 1] >= limits_.lock_flags || slot > 3) return kGeneric;
      // x[3] is reserved for the lock byte's position, which is why at most three slots may be in
      // use by now.
      cell->x[3] = Position(kLock, code[at + 1]);
    }
    // D := D op B reads its destination once less.
    if (handlers_[kInPlace + opcode].go[0] != nullptr && code[at + 1] == code[at + 2]) return kInPlace + opcode;
    // Only the first source is compared: given an in-place handler, operands {1, 1, 3} took it
    // above, while {1, 3, 1} ends here with the plain one.
    return opcode;
  }

  // A compare whose BOOL the next instruction jumps on becomes one cell; the
  // jump keeps its own cell for code that jumps to it.
  void Fuse(ThreadedProgram* program, std::vector<uint16_t>* ids) const {
    const uint16_t* code = program->code;
    // GE.DINT {4, 1, 2} before JF on 4 is a candidate; NE.LREAL {7, 1, 2} before JT on 8 is not,
    // as the BOOLs differ.
    for (size_t k = 0; k + 1 < ids->size(); ++k) {
      const uint16_t opcode = (*ids)[k];
      const uint16_t jump = (*ids)[k + 1];
      ThreadedCell& cell = program->cells[k];
      const ThreadedCell& next = program->cells[k + 1];
      // Only a plain instruction has fused forms: an in-place cell keeps its own.
      if (opcode == kThreadedGeneric || opcode >= kFusedJumpIfTrue || !IsConditionalJump(jump) ||
          code[next.at + 1] != code[cell.at + 1]) {
        continue;
      }
      const uint32_t id = (jump == 65 || jump == 529 ? kFusedJumpIfTrue : kFusedJumpIfFalse) + opcode;
      // Having a fused handler is what makes an opcode a fusible compare; without one both cells
      // stay as they are.
      if (handlers_[id].go[0] == nullptr) continue;
      (*ids)[k] = static_cast<uint16_t>(id);
      cell.target = next.target;
    }
  }

  const ThreadedCode& form_;
  ProgramCheckLimits limits_;
  // Indexed by handler number: an opcode, or kInPlace, kFusedJumpIfTrue or kFusedJumpIfFalse plus
  // an opcode. A null go[0] means that form does not exist.
  std::vector<ThreadedHandler> handlers_;
  std::vector<ThreadedBlockCall>& block_calls_;
  // Copies handed out so far, by handler, over all programs: a program and
  // the one it calls do not share a copy (and its jump) until they run out.
  std::vector<uint32_t> uses_;
};

// Cells contain positions computed from the table addresses, and the lock choice rests on the
// sizes, so a difference in any of these makes the form stale. The code is compared by pointer and
// size only, not by its words.
bool SameLayout(const ThreadedCode& form, Vmdb* vmdb) {
  if (form.code_base != VmdbCodeBase(vmdb) || form.code_size != VmdbCodeSize(vmdb)) return false;
  for (int k = 0; k < kThreadedTableCount; ++k) {
    const VmdbTable& t = vmdb->tables[kThreadedTables[k]];
    if (form.table_address[k] != t.address || form.table_capacity[k] != t.capacity ||
        form.table_bytes[k] != VmdbTableBytes(vmdb, kThreadedTables[k])) {
      return false;
    }
  }
  return form.placed.status == GetVmdbStatus(vmdb);
}

void ResolveBlockCall(Vmdb* vmdb, ThreadedBlockCall* call) {
  // The index is saved first because the reset below clears it. After the reset, each early return
  // leaves a call with no direct block, which therefore goes through the handler.
  const uint16_t index = call->instance;
  *call = ThreadedBlockCall{};
  call->instance = index;
  const auto* instances = VmdbTableAs<BlockInstance>(vmdb, kTableBlockInstances);
  // The index must lie within both the whole entries that fit in the table's bytes and its stated
  // capacity.
  const uint64_t fit = VmdbTableBytes(vmdb, kTableBlockInstances) / sizeof(BlockInstance);
  if (instances == nullptr || index >= fit || index >= vmdb->tables[kTableBlockInstances].capacity) return;
  const BlockInstance& instance = instances[index];
  const DirectBlock direct = Blocks().DirectExecute(FunctionAs<BlockHandler>(vmdb, instance.handler));
  if (direct.execute == nullptr) return;
  // The handler and data address as resolved, kept so that a later change of the instance's entry
  // can be noticed.
  call->handler = instance.handler;
  call->instance_data = instance.instance_data;
  call->data = FromEngine(vmdb, instance.instance_data);
  call->direct = direct;
}

void ResolveBlockCalls(Vmdb* vmdb, ThreadedCode* form) {
  for (ThreadedBlockCall& call : form->block_calls) ResolveBlockCall(vmdb, &call);
}

// Every program the check accepts; false when one is refused.
bool TranslateAll(const CodeImage& image, const ProgramCheckLimits& limits, ThreadedCode* form) {
  Translator translator(form, limits);
  const ProgramCheckResult check =
      CheckAllPrograms(image, limits, [&](const ProgramDescriptor& d, const std::vector<uint32_t>& starts) {
        // Sized by program index, so a first program with index 1 gives two entries and leaves
        // entry 0 empty. Growing may move the entries; the pointer passed on is good for this call
        // only.
        if (form->programs.size() <= d.index) form->programs.resize(d.index + 1);
        translator.Program(d, starts, &form->programs[d.index]);
      });
  return check.ok();
}

}  // namespace

// Attaches a form even when there is no code or the check refuses it. Such a form has no programs,
// but its layout matches, so ThreadedCodeFor does not repeat the translation on each run.
void TranslateAttachedCode(Vmdb* vmdb) {
  if (vmdb == nullptr || VmdbContextOf(vmdb) == nullptr) return;
  auto form = std::make_unique<ThreadedCode>();
  form->release = &Release;
  form->code_base = VmdbCodeBase(vmdb);
  form->code_size = VmdbCodeSize(vmdb);
  // Must be filled before TranslateAll, which computes operand positions from these addresses.
  for (int k = 0; k < kThreadedTableCount; ++k) {
    form->table_address[k] = vmdb->tables[kThreadedTables[k]].address;
    form->table_capacity[k] = vmdb->tables[kThreadedTables[k]].capacity;
    form->table_bytes[k] = VmdbTableBytes(vmdb, kThreadedTables[k]);
  }
  form->placed = PlacedTables::Of(vmdb);
  if (form->code_base != nullptr) {
    const CodeImage image{form->code_base, form->code_size};
    // Code the check refuses runs nowhere threaded: the switch interpreter
    // keeps its own behaviour for it.
    if (!TranslateAll(image, ProgramCheckLimitsOf(vmdb), form.get())) {
      // Programs accepted before the refused one may already be translated; they are dropped too,
      // so code is threaded as a whole or not at all.
      form->programs.clear();
      form->block_calls.clear();
    }
  }
  ResolveBlockCalls(vmdb, form.get());
  // Ownership passes to the VMDB; the form carries its own release function for when it is
  // dropped.
  SetVmdbCodeForm(vmdb, form.release());
}

// Cells name their calls by list index, so refreshing the entries in place is enough. Without a
// form of this kind there is nothing to do.
void ResolveThreadedBlockCalls(Vmdb* vmdb) {
  if (vmdb == nullptr || VmdbContextOf(vmdb) == nullptr) return;
  AttachedCodeForm* attached = VmdbCodeForm(vmdb);
  if (attached == nullptr || attached->release != &Release) return;
  ResolveBlockCalls(vmdb, static_cast<ThreadedCode*>(attached));
}

// Expects a non-null vmdb. The result may be a form without programs, so a non-null pointer does
// not yet mean that the code is threaded.
const ThreadedCode* ThreadedCodeFor(Vmdb* vmdb) {
  AttachedCodeForm* attached = VmdbCodeForm(vmdb);
  if (attached == nullptr || attached->release != &Release || !SameLayout(*static_cast<ThreadedCode*>(attached), vmdb)) {
    if (VmdbCodeBase(vmdb) == nullptr) return nullptr;
    TranslateAttachedCode(vmdb);
    attached = VmdbCodeForm(vmdb);
    // Translation attaches nothing when the VMDB has no context.
    if (attached == nullptr) return nullptr;
  }
  return static_cast<const ThreadedCode*>(attached);
}

bool AttachedCodeThreaded(const Vmdb* vmdb) {
  const AttachedCodeForm* attached = VmdbCodeForm(vmdb);
  return attached != nullptr && attached->release == &Release &&
         !static_cast<const ThreadedCode*>(attached)->programs.empty();
}

}  // namespace velmora
