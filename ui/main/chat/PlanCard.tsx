import { ArrowRight, CheckCircle2, Loader2 } from "lucide-react";
import { MarkdownView } from "./MarkdownView";

export function PlanCard({ planContent, onGenerate, isGenerating = false }: { planContent: string; onGenerate: () => void; isGenerating?: boolean }) {
  return (
    <div
      className="rounded-xl border border-info/40 bg-info/10 p-4 shadow-md"
      data-testid="plan-card"
    >
      <div className="mb-3 flex items-center gap-3">
        <div className="flex size-9 items-center justify-center rounded-full bg-info text-info-content">
          <CheckCircle2 className="size-6" />
        </div>
        <h2 className="text-lg font-semibold">Plan to implement</h2>
      </div>
      <div className="rounded-lg border border-base-300 bg-base-100 p-3">
        <MarkdownView content={planContent} />
      </div>
      <div className="mt-3 flex justify-end">
        <button
          type="button"
          className={
            "btn btn-success btn-busy min-w-[140px] " + (isGenerating ? "" : "transition-transform hover:-translate-y-0.5")
          }
          aria-disabled={isGenerating}
          onClick={isGenerating ? undefined : onGenerate}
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
