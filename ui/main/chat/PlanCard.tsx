import { ArrowRight, CheckCircle2, Loader2 } from "lucide-react";
import { MarkdownView } from "./MarkdownView";

export function PlanCard({ planContent, onGenerate, isGenerating = false }: { planContent: string; onGenerate: () => void; isGenerating?: boolean }) {
  return (
    <div
      className="rounded-xl border border-blue-300 bg-gradient-to-br from-blue-50 to-indigo-100 p-4 shadow-md dark:border-blue-700 dark:from-blue-950 dark:to-blue-900"
      data-testid="plan-card"
    >
      <div className="mb-3 flex items-center gap-3">
        <div className="flex size-9 items-center justify-center rounded-full bg-blue-500 text-white">
          <CheckCircle2 className="size-6" />
        </div>
        <h3 className="text-lg font-semibold">Plan to implement</h3>
      </div>
      <div className="rounded-lg border border-blue-200 bg-white p-3 dark:border-blue-800 dark:bg-slate-800">
        <MarkdownView content={planContent} />
      </div>
      <div className="mt-3 flex justify-end">
        <button
          type="button"
          className={
            "btn min-w-[140px] border-0 text-white " +
            (isGenerating ? "bg-blue-300" : "bg-gradient-to-r from-green-500 to-emerald-600 transition-transform hover:-translate-y-0.5")
          }
          disabled={isGenerating}
          onClick={onGenerate}
        >
          {isGenerating ? (
            <>
              <Loader2 className="size-4 animate-spin" /> Executing...
            </>
          ) : (
            <>
              Execute Plan <ArrowRight className="size-4" />
            </>
          )}
        </button>
      </div>
    </div>
  );
}
