// The choice of the host program a new tool is built for.
import type { SoftwareType } from "../../shared/commands";
import { SOFTWARE } from "./software";
import { SoftwareLogo } from "./SoftwareLogo";

export function SoftwarePicker({ onPick }: { onPick: (s: SoftwareType) => void }) {
  return (
    <div className="flex flex-1 flex-col items-center justify-center gap-6 p-8" data-testid="software-picker">
      <div className="text-center">
        <h1 className="text-2xl font-semibold">Select Target Software</h1>
        <p className="opacity-70">Choose the software you want to generate a tool for</p>
      </div>
      <div className="grid grid-cols-2 gap-4">
        {SOFTWARE.map((s) => (
          <button key={s.value} type="button" className="btn btn-outline btn-lg h-28 w-44 flex-col" onClick={() => onPick(s.value)}>
            <SoftwareLogo software={s.value} className="size-10" />
            {s.label}
          </button>
        ))}
      </div>
    </div>
  );
}
